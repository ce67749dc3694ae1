#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

namespace testbed {

// What the node's channels of one tunnel may grow their windows by, together, beyond their first
// grants. Owned by the Tunnel; channels borrow it. Loop thread only.
struct GrantBudget {
    static constexpr int64_t kDefaultLimit = int64_t{64} << 20;

    bool take(int64_t bytes) {
        if (bytes < 0 || bytes > limit - used)
            return false;
        used += bytes;
        return true;
    }

    int64_t limit = kDefaultLimit;
    int64_t used = 0;
};

// What one tunnel's channels lately showed its path carries: the largest window a channel used in time
// (the target took a whole window within two round trips) within the last kHoldMs. A new channel starts
// there, so the client's connection is not left application-limited at each new channel. Not noted
// again, the value halves every kHoldMs after kHoldMs. Owned by the Tunnel; tuners borrow it. Node
// clock's ms. Loop thread only.
class GrantHistory {
  public:
    static constexpr int64_t kHoldMs = 30000;

    void note(int64_t window, int64_t now) {
        if (window >= learned(now)) {
            m_window = window;
            m_notedAt = now;
        }
    }
    // The window learned as of now; 0 when nothing was.
    int64_t learned(int64_t now) const {
        const int64_t periods = now < m_notedAt ? 0 : (now - m_notedAt) / kHoldMs;
        return periods >= 63 ? 0 : m_window >> periods;
    }

  private:
    int64_t m_window = 0;
    int64_t m_notedAt = 0;
};

// The node's grants to the client on one channel (client bytes the target took are granted again), with
// the window tuned as a client tunes its own: it starts at the first grant (--window), or at what the
// tunnel's history learned (at most kMaxWindow, the part above the first grant taken from the budget,
// at most half of what it has left, so targets that read nothing make the node hold at most a first grant per
// channel plus the budget), and doubles when the target took a whole window within two smoothed round trips,
// up to kMaxWindow and the tunnel's budget, never below the first grant. The round trip is measured from a
// grant sent to the first byte beyond what was granted before it and smoothed (srtt = 7/8 srtt + 1/8 sample),
// so the stalls a lossy link puts in in-order delivery stretch it as they stretch a window's consumption;
// samples beyond kSampleRoundTrips of the shortest (the client had nothing to send) are left out, and the
// smoothed time stays within that many of the shortest. What the system still holds on the way to the target
// (backlog) is not taken yet, so a target that reads nothing does not grow the window by filling the
// socket's buffers. A grant goes once the window is a step ahead of what was granted: a quarter of the
// window, at least kGrantStep. Times are the node clock's ms. Loop thread only.
class GrantTuner {
  public:
    static constexpr int64_t kMaxWindow = int64_t{16} << 20;
    static constexpr int64_t kGrantStep = 16384;
    static constexpr int64_t kGrowthRoundTrips = 2;
    static constexpr int64_t kSampleRoundTrips = 4;

    // The budget and history are borrowed (null: none) and outlive the tuner.
    GrantTuner(int32_t firstGrant, GrantBudget* budget, GrantHistory* history = nullptr)
        : m_budget(budget),
          m_history(history),
          m_first(std::max<int64_t>(firstGrant, 1)),
          m_window(m_first) {}
    ~GrantTuner() { release(); }
    GrantTuner(const GrantTuner&) = delete;
    GrantTuner& operator=(const GrantTuner&) = delete;

    int32_t open(int64_t now) {
        if (m_history && m_granted == 0 && !m_released) {
            int64_t extra = std::min(m_history->learned(now), kMaxWindow) - m_window;
            if (m_budget)
                extra = std::min(extra, (m_budget->limit - m_budget->used) / 2);  // shared, as on the client
            if (extra > 0 && (!m_budget || m_budget->take(extra)))
                m_window += extra;
        }
        return _grant(m_window, now);
    }

    // Bytes consumed that the target has not read yet (null: none); asked about once per epoch.
    std::function<int64_t()> backlog;

    // Client bytes arrived.
    void received(int64_t bytes, int64_t now) {
        if (m_probing && m_received + bytes > m_probeOffset) {
            if (now >= m_probeSent)
                _noteRoundTrip(now - m_probeSent);
            m_probing = false;
        }
        m_received += bytes;
    }

    // The target took bytes; the grant to send now (0: none yet).
    int32_t consumed(int64_t bytes, int64_t now) {
        if (bytes <= 0)
            return 0;
        if (!m_inEpoch) {
            m_inEpoch = true;
            m_epochStart = now;
            m_epochRead = _read();
        }
        m_consumed += bytes;
        if (m_consumed - m_epochRead >= m_window) {
            const bool inTime =
                m_srtt8 >= 0 && now - m_epochStart <= kGrowthRoundTrips * std::max<int64_t>(m_srtt8 / 8, 1);
            if (!inTime || _read() - m_epochRead >= m_window) {
                m_inEpoch = false;
                if (inTime)
                    _grow(now);
            }
        }
        const int64_t due = m_consumed + m_window - m_granted;
        return due < std::max(kGrantStep, m_window / 4) ? 0 : _grant(due, now);
    }

    // The channel is over: its growth goes back to the budget.
    void release() {
        if (m_budget && !m_released)
            m_budget->used -= m_window - m_first;
        m_released = true;
    }

    int64_t window() const { return m_window; }

  private:
    void _noteRoundTrip(int64_t sample) {
        m_minRtt = m_minRtt < 0 ? sample : std::min(m_minRtt, sample);
        const int64_t limit8 = 8 * kSampleRoundTrips * std::max<int64_t>(m_minRtt, 1);
        if (m_srtt8 < 0)
            m_srtt8 = 8 * sample;
        else if (8 * sample <= limit8)
            m_srtt8 += sample - m_srtt8 / 8;
        m_srtt8 = std::min(m_srtt8, limit8);
    }
    int64_t _read() const {
        const int64_t held = backlog ? std::max<int64_t>(backlog(), 0) : 0;
        return m_consumed - std::min(held, m_consumed);
    }
    int32_t _grant(int64_t bytes, int64_t now) {
        const int32_t grant = static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX));
        if (!m_probing) {
            m_probing = true;
            m_probeSent = now;
            m_probeOffset = m_granted;
        }
        m_granted += grant;
        return grant;
    }
    void _grow(int64_t now) {
        const int64_t next = std::min(m_window * 2, std::max(kMaxWindow, m_first));
        if (next > m_window && !m_released && (!m_budget || m_budget->take(next - m_window)))
            m_window = next;
        if (m_history)
            m_history->note(std::min(m_window, kMaxWindow), now);
    }

    GrantBudget* m_budget;    // not owned, may be null
    GrantHistory* m_history;  // not owned, may be null
    int64_t m_first;
    int64_t m_window;
    int64_t m_granted = 0;
    int64_t m_received = 0;
    int64_t m_consumed = 0;
    bool m_released = false;
    bool m_probing = false;
    int64_t m_probeSent = 0;
    int64_t m_probeOffset = 0;
    int64_t m_minRtt = -1;
    int64_t m_srtt8 = -1;  // smoothed round trip in eighths of a ms
    bool m_inEpoch = false;
    int64_t m_epochStart = 0;
    int64_t m_epochRead = 0;
};

}  // namespace testbed
