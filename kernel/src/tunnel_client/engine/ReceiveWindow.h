#pragma once

#include <algorithm>
#include <cstdint>

namespace tunnel {

class IChannelPort;

// The first window a forwarded TCP or UDP channel grants the node at its start (PROTECT_RECEIVE_WINDOW
// at build time, 131072 by default). A fresh channel behaves as with a fixed window of this size; its
// ReceiveWindow lets it grow where the application keeps up with a distant node.
extern const int kReceiveWindow;

// What the windows of one tunnel's channels may grow by, together, beyond their first grants: the
// memory a node may make the client hold for applications that stop reading is bounded by this plus
// one first grant per channel. Owned by the tunnel; channels borrow it. Selector thread only.
class WindowBudget {
  public:
    static constexpr int64_t kDefaultLimit = int64_t{64} << 20;

    explicit WindowBudget(int64_t limit = kDefaultLimit) : m_limit(limit) {}

    // Takes bytes of growth when they fit; false leaves the budget as it was.
    bool take(int64_t bytes) {
        if (bytes < 0 || bytes > m_limit - m_used)
            return false;
        m_used += bytes;
        return true;
    }
    void give(int64_t bytes) { m_used -= bytes; }
    int64_t used() const { return m_used; }
    int64_t available() const { return m_limit - m_used; }
    int64_t limit() const { return m_limit; }

  private:
    int64_t m_limit;
    int64_t m_used = 0;
};

// What one tunnel's channels lately showed its path carries: the largest window a channel used in time
// (a whole window consumed within about a round trip, see ReceiveWindow) within the last kHoldMs. A new
// channel starts there rather than at the first grant, so the node's connection is not left
// application-limited, its bandwidth estimate falling, each time a channel opens. Not noted again, the
// value halves every kHoldMs after kHoldMs, so an idle tunnel does not start large windows for ever.
// Owned by the tunnel; windows borrow it. Selector thread only.
class WindowHistory {
  public:
    static constexpr int kHoldMs = 30000;

    void note(int64_t window, uint32_t now) {
        if (window >= learned(now)) {
            m_window = window;
            m_notedAt = now;
        }
    }
    // The window learned as of now; 0 when nothing was.
    int64_t learned(uint32_t now) const {
        const uint32_t periods = (now - m_notedAt) / kHoldMs;
        return periods >= 63 ? 0 : m_window >> periods;
    }
    void clear() { m_window = 0; }

  private:
    int64_t m_window = 0;
    uint32_t m_notedAt = 0;
};

// The flow control of what a node sends on one forwarded channel, counted in payload bytes as the
// application gets them (deciphered).
//
// Grants: the channel keeps granted = consumed + window, sending a grant once that is a step ahead of
// what was granted, so the node never has more than the window in flight or waiting for the
// application. The step is a quarter of the window, at least kGrantStep: a large window sends few
// grants. A slow reader consumes little and so is granted little.
//
// Start: the window starts at the first grant, or at what the tunnel's history learned (at most
// kMaxWindow), the part above the first grant taken from the budget as growth is (at most half of
// what it has left, so channels opened together share it). So what applications that stop reading can make
// the client hold stays one first grant per channel plus the budget.
//
// Auto-tuning: the window doubles when the application consumed a whole
// window within about a round trip to the node, up to kMaxWindow and as far as the tunnel's budget
// allows; it never shrinks. The round trip is the channel's own measure: from a grant sent to the first
// byte beyond what was granted before it, which the node can only send once it has the grant. Its
// samples are smoothed (srtt = 7/8 srtt + 1/8 sample), so the stalls a lossy link puts in in-order
// delivery, which make a window's consumption take longer, stretch the round trip with it. A sample
// beyond kSampleRoundTrips of the shortest is the node having had nothing to send (or a retransmission
// time-out), not the path, and is left out; the smoothed time is kept within that many of the shortest.
//
// Consumed is what the channel handed on; what the system still holds of it on the way to the
// application (a socket's send queue) is not read yet, and only read bytes count towards growth, so an
// application that reads nothing does not grow its window by filling the system's buffers.
//
// Enforcement: bytes beyond what was granted are the node's fault (received() says by how much).
//
// Time is passed in, the millisecond tick of jx::core::Timer::now(); the window reads no clock. The budget
// and history are borrowed (null: no limit, nothing learned) and outlive the window. A window used in
// time is noted in the history. Selector thread only.
class ReceiveWindow {
  public:
    static constexpr int64_t kMaxWindow = int64_t{16} << 20;
    static constexpr int kGrantStep = 16384;
    // A whole window used within this many smoothed round trips counts as "within about one": a
    // window-limited stream takes one, plus scheduling and the node's batching.
    static constexpr int kGrowthRoundTrips = 2;
    // Samples beyond this many shortest round trips are not the path's (see above).
    static constexpr int kSampleRoundTrips = 4;

    ReceiveWindow(int firstGrant, WindowBudget* budget, WindowHistory* history = nullptr);
    ~ReceiveWindow();
    ReceiveWindow(const ReceiveWindow&) = delete;
    ReceiveWindow& operator=(const ReceiveWindow&) = delete;

    // The first grant, to be sent with the open (the window learned as of now, or the first window);
    // starts the first round-trip measure.
    int32_t open(uint32_t now);
    // Payload bytes from the node. Returns how many of them lie beyond what was granted (0: all within).
    int64_t received(int64_t bytes, uint32_t now);
    // The application took bytes; returns the grant to send now (0: none yet). May grow the window.
    int32_t consumed(int64_t bytes, uint32_t now);
    // Gives the growth back to the budget (the channel is over); the counters stay readable.
    void release();
    // Bytes consumed that the application has not read yet; asked about once per growth epoch.
    // The port is borrowed (null: nothing is held) and outlives the window, or is set back to null first.
    void setBacklog(const IChannelPort* port) { m_backlog = port; }

    int64_t window() const { return m_window; }
    int64_t granted() const { return m_granted; }
    int64_t receivedTotal() const { return m_received; }
    int64_t consumedTotal() const { return m_consumed; }
    // Bytes received not yet taken by the application.
    int64_t queued() const { return m_received - m_consumed; }
    // Smoothed and shortest measured round trip in ms; -1 before the first measure.
    int32_t roundTripMs() const { return m_srtt8 < 0 ? -1 : static_cast<int32_t>(m_srtt8 / 8); }
    int32_t shortestRoundTripMs() const { return m_minRttMs; }

  private:
    void _maybeGrow(uint32_t now);
    void _noteGrant(int64_t before, uint32_t now);
    void _noteRoundTrip(int32_t sample);
    int64_t _read() const;
    int64_t _step() const { return std::max<int64_t>(kGrantStep, m_window / 4); }

    WindowBudget* m_budget;                   // not owned, may be null
    WindowHistory* m_history;                 // not owned, may be null
    const IChannelPort* m_backlog = nullptr;  // not owned
    int64_t m_firstWindow;
    int64_t m_window;
    int64_t m_granted = 0;
    int64_t m_received = 0;
    int64_t m_consumed = 0;
    bool m_released = false;

    // Round-trip measure in progress: a grant sent at m_probeSent lifted the node's limit above
    // m_probeOffset; the first byte beyond it ends the measure.
    bool m_probing = false;
    uint32_t m_probeSent = 0;
    int64_t m_probeOffset = 0;
    int32_t m_minRttMs = -1;
    int64_t m_srtt8 = -1;  // smoothed round trip in eighths of a ms, for whole-ms samples

    // Growth epoch: since m_epochStart the application read what lies beyond m_epochRead. An epoch
    // starts at the first consumption after the previous one ended, so a pause is not counted.
    bool m_inEpoch = false;
    uint32_t m_epochStart = 0;
    int64_t m_epochRead = 0;
};

}  // namespace tunnel
