/*
 * Switches on per-block reporting of sent bytes at construction.
 */
#include "TcpChannel.h"

namespace jx::net {

TcpChannel::TcpChannel(Socket* s, SocketEventSelector* sel) : TcpSocketChannel(s, sel) {
    setReportPerBlock(true);
}

}  // namespace jx::net
