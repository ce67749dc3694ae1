#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/DelayLine.h"
#include "node/EventLoop.h"
#include "node/Fault.h"
#include "node/Tunnel.h"
#include "node/Wire.h"

namespace testbed {

class Registry;

// One control connection to a node: size-header frames, the RPC methods and the tunnel data of the
// bound tunnel. Owned by the EdgeNode; the Registry, the bound Tunnel and the node's FaultSet are
// borrowed. Loop thread only.
//
// Access rules: before a successful "zero_login" only "zero_make" and "zero_login" are answered and
// tunnel data is ignored; a tunnel can be attached only by the token and target that created it.
//
// With a delay, the connection emulates a distant client: what it receives is parsed, and what it sends
// is written, that many ms later, in order (the owner calls releaseDue() from the loop's timer). The end
// of the client's stream is delayed with its bytes. While more than delayedLimit bytes wait to go out,
// isBackedUp() tells the tunnel's channels to stop reading their targets.
class Session : public EventLoop::Handler {
  public:
    enum class State { Connected, LoggedIn, Closed };

    // Takes over the connected descriptor. onClosed fires once, when the connection has ended; the
    // owner then retires the session. `faults` are those of the session's node; the session reads them
    // whenever it answers or sends.
    Session(EventLoop* loop, Registry* registry, int fd, int latencyMs, const FaultSet* faults,
            std::function<void(Session*)> onClosed);
    ~Session() override;
    // Delays what is received and sent by delayMs each way (0: not at all); see above.
    void setDelay(int delayMs, size_t delayedLimit);

    // Queues a whole frame; written at the end of the loop cycle.
    void queueFrame(FramePtr frame);
    // Abortive close (the peer sees a reset).
    void abort();
    // A fault of the node was switched on (or was on when the session was accepted): its one-time effect
    // (a close, a burst of bytes). Its lasting effects follow from the FaultSet. May close the session.
    void faultOn(Fault fault);
    void faultOff(Fault fault);
    State state() const { return m_state; }
    bool hasFault(Fault fault) const { return m_faults->has(fault); }
    int64_t lastReceived() const { return m_lastReceived; }
    // Delay and Drip: parses and writes what is due at now (node clock); may close the session.
    void releaseDue(int64_t now);
    // Delay and Drip: the earliest time something waits for, if anything does.
    std::optional<int64_t> nextDue() const;
    bool isBackedUp() const { return m_outLine.bytes() > m_delayedLimit; }

    void onEvents(uint32_t events) override;
    void onFlush() override;

  private:
    void _read();
    void _readDelayed();
    // Appends received bytes to the input buffer and handles every whole frame in it.
    void _consume(const uint8_t* p, size_t n);
    void _parseFrames();
    void _onFrame(const uint8_t* p, size_t n);
    void _onCall(const Dict& request);
    void _reply(Dict answer);
    // The answer that opens a tunnel: dripped while the Drip fault is on.
    void _replyOpened(Dict answer);
    void _error(int code, const std::string& message);
    void _zeroMake();
    void _zeroLogin(const Dict& request);
    void _tunnelCreate(const Dict& request);
    void _tunnelAttach(const Dict& request);
    void _bind(Tunnel* tunnel);
    // False while the node is silent or a blackhole: frames are then dropped, not queued.
    bool _sending() const;
    // False while the node is a blackhole or stalled: what arrives waits in the socket.
    bool _reading() const;
    // Queues bytes as they are (no Garbage replacement), behind the delay if any; dropped while the node
    // is silent.
    void _enqueue(FramePtr bytes);
    void _enqueueNow(FramePtr bytes);
    void _write(FramePtr bytes);
    // Lets the channels read their targets again once the delayed output fell below its limit.
    void _checkBackPressure();
    // Pseudo-random bytes of the Garbage fault; the same sequence on every connection.
    FramePtr _noise(size_t n);
    enum class Ending { Graceful, Reset };
    void _close(Ending ending);
    void _updateInterest();

    EventLoop* m_loop;
    Registry* m_registry;  // not owned
    int m_fd;
    int m_latencyMs;
    int m_delayMs = 0;
    size_t m_delayedLimit = 0;
    const FaultSet* m_faults;  // not owned
    std::function<void(Session*)> m_onClosed;
    State m_state = State::Connected;
    std::string m_zeroId;  // handed out by "zero_make", used by one "zero_login"
    std::string m_token;
    Tunnel* m_tunnel = nullptr;  // not owned
    Bytes m_in;
    size_t m_inStart = 0;
    size_t m_inEnd = 0;
    std::deque<FramePtr> m_out;
    size_t m_outPos = 0;  // bytes of m_out.front() already written
    uint32_t m_interest = 0;
    int64_t m_lastReceived;
    uint64_t m_noise;          // state of the Garbage generator
    Bytes m_scratch;           // what one delayed read receives
    DelayLine m_inLine;        // received, not yet parsed
    DelayLine m_outLine;       // queued, not yet written
    DelayLine m_dripLine;      // Drip: the answer byte by byte, then everything queued behind it
    int64_t m_dripEnd = 0;     // Drip: when the answer's last byte is due
    bool m_peerEnded = false;  // the client ended its stream; closes once m_inLine is parsed
    bool m_backedUp = false;   // the channels were told to stop reading their targets
};

}  // namespace testbed
