#pragma once

#include <cstddef>
#include <cstdint>

#include "node/EventLoop.h"
#include "node/GrantTuner.h"
#include "node/NodeConfig.h"
#include "node/Wire.h"

namespace testbed {

class Tunnel;

// The node's side of one TCP channel: the connection to the target, with the window rules towards the
// client (and while the tunnel's connection has too much waiting to go out). Owned by its Tunnel (the Tunnel
// is borrowed and outlives it). Loop thread only.
//
// Window rules: the node sends the client at most what the client granted (reading the target only
// while credit is left), and grants the client again what was written to the target, in steps of at
// least 16384 bytes, with a window that grows while the target keeps up (GrantTuner).
class TargetChannel : public EventLoop::Handler {
  public:
    enum class State { Connecting, Open, Flushing, Draining, Done };

    TargetChannel(EventLoop* loop, Tunnel* tunnel, uint16_t id);
    ~TargetChannel() override;

    // False when the connect could not even start; the caller refuses the open.
    bool connect(const Endpoint& target);

    // From the client, in tunnel order.
    void onClientData(const uint8_t* p, size_t n);
    void onClientWindow(int32_t grant);
    void onClientClose();
    // Reads what new grants allow and writes what the client sent since the last flush; the Tunnel
    // calls it after each batch of frames.
    void flush();
    // The client's bytes cannot be used (a payload that does not decipher): reset the target connection
    // and close the channel.
    void abort();

    uint16_t id() const { return m_id; }
    State state() const { return m_state; }
    bool clientClosed() const { return m_clientClosed; }
    // The tunnel can take data again: read the target as far as the credit allows.
    void resume() { _updateInterest(); }
    // Loop thread; ms of the node clock. Ends channels stuck in Draining.
    void tick(int64_t now);

    void onEvents(uint32_t events) override;

  private:
    void _connected();
    void _readTarget();
    void _writeTarget();
    void _targetEnded();
    void _startDraining(int64_t now);
    void _finish();
    void _updateInterest();
    void _sendWindow(int32_t grant);

    EventLoop* m_loop;
    Tunnel* m_tunnel;  // owner
    uint16_t m_id;
    int m_fd = -1;
    State m_state = State::Connecting;
    bool m_clientClosed = false;
    bool m_closeSent = false;
    bool m_readPending = false;  // a grant lifted the credit from zero; flush() reads the target
    uint32_t m_interest = 0;
    int64_t m_credit = 0;  // bytes the client still lets the node send
    GrantTuner m_grants;   // what the client may send us
    Bytes m_out;           // client bytes waiting for the target
    size_t m_outPos = 0;
    int64_t m_drainDeadline = 0;
};

}  // namespace testbed
