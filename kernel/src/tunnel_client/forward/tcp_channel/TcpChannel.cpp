#include "tunnel_client/forward/tcp_channel/TcpChannel.h"

namespace jx::net {

TcpChannel::TcpChannel(Socket* s, SocketEventSelector* sel) : TcpSocketChannel(s, sel) {
    setReportPerBlock(true);
}

void TcpChannel::park() {
    if (isParked() || selector() == nullptr || !isLingering() || state() != State::STATE_OPEN ||
        sendQueued() > 0)
        return;
    m_home = selector();
    setSelector(nullptr);
}

void TcpChannel::unpark() {
    if (!isParked())
        return;
    SocketEventSelector* home = m_home;
    m_home = nullptr;
    if (isValid())
        setSelector(home);
}

}  // namespace jx::net
