#pragma once

#include <cstddef>
#include <cstdint>

#include "node/EventLoop.h"
#include "node/GrantTuner.h"
#include "node/NodeConfig.h"

namespace testbed {

class Tunnel;

// The node's side of one UDP channel: a UDP socket connected to the target, one datagram per data
// message both ways (never split or joined). Owned by its Tunnel (the Tunnel is borrowed and outlives it).
// Loop thread only.
//
// Window rules: the node reads a datagram from the target only when the client's credit covers all of
// it (a client takes a datagram beyond its grants as a fault), and grants the client again what was
// sent to the target, in steps of at least 16384 bytes, with a window that grows while the target
// keeps up (GrantTuner).
class UdpTargetChannel : public EventLoop::Handler {
  public:
    UdpTargetChannel(EventLoop* loop, Tunnel* tunnel, uint16_t id);
    ~UdpTargetChannel() override;

    // Creates the socket towards the target; on success answers the open and grants the first window.
    // False when the socket cannot be made; the caller refuses the open.
    bool open(const Endpoint& target);

    // From the client, in tunnel order. A datagram is already deciphered.
    void onClientDatagram(const uint8_t* p, size_t n);
    void onClientWindow(int32_t grant);
    // The client ended the channel: no answer.
    void onClientClose();
    // The channel cannot go on (a payload that does not decipher, a socket error): tells the client.
    void fail();

    uint16_t id() const { return m_id; }

    // The tunnel can take data again: read the target as far as the credit allows.
    void resume() { _updateInterest(); }

    void onEvents(uint32_t events) override;

  private:
    void _readTarget();
    // Reads one datagram and sends it to the client; false (errno set) when the read failed.
    bool _forwardDatagram();
    void _finish();
    void _updateInterest();

    EventLoop* m_loop;
    Tunnel* m_tunnel;  // owner
    uint16_t m_id;
    int m_fd = -1;
    bool m_done = false;
    uint32_t m_interest = 0;
    int64_t m_credit = 0;  // bytes the client still lets the node send; starts with the client's grant
    int64_t m_needed = 1;  // credit the next datagram from the target needs before it is read
    GrantTuner m_grants;   // what the client may send us
};

}  // namespace testbed
