#pragma once

#include "jx/net/TcpSocketChannel.h"

namespace jx::net {

// The local end of one forwarded TCP connection: a TcpSocketChannel whose onSent reports bytes of one
// written block at a time (never a count crossing the end of a block), so the forward can grant the
// node flow-control window per block. Callers never write an empty block. Selector thread only.
//
// A channel whose peer ended its stream and that has nothing left to send waits only for the last bytes
// of the other side: it needs no events, and may leave the selector (park) until it has something to
// send, so that a burst of short connections does not leave thousands of idle descriptors for every
// selector cycle to ask. Its owner delivers the ticks of a parked channel (TcpChannelServer does). A
// parked channel holds its place on the selector (SocketEventSelector::holdPlace) until it is back or
// gone, so that coming back never finds the selector full.
class TcpChannel : public TcpSocketChannel {
  public:
    TcpChannel(Socket* s, SocketEventSelector* sel);
    ~TcpChannel() override;

    // Leaves the selector while half-open with nothing queued; otherwise nothing.
    void park();
    // Back on the selector it left; nothing when not parked.
    void unpark();
    bool isParked() const { return m_home != nullptr && isValid(); }

  private:
    SocketEventSelector* m_home = nullptr;  // not owned; the selector left, where a place is held
};

}  // namespace jx::net
