#pragma once

#include "jx/net/TcpSocketChannel.h"

namespace jx::net {

// The local end of one forwarded TCP connection: a TcpSocketChannel whose onSent reports bytes of one
// written block at a time (never a count crossing the end of a block), so the forward can grant the
// node flow-control window per block. Callers never write an empty block. Selector thread only.
class TcpChannel : public TcpSocketChannel {
  public:
    TcpChannel(Socket* s, SocketEventSelector* sel);
};

}  // namespace jx::net
