#include "tunnel_client/forward/tcp_channel/TcpChannel.h"

#include "jx/core/Assert.h"
#include "jx/net/SocketEventSelector.h"

namespace jx::net {

TcpChannel::TcpChannel(Socket* s, SocketEventSelector* sel) : TcpSocketChannel(s, sel) {
    setReportPerBlock(true);
}

TcpChannel::~TcpChannel() {
    if (m_home != nullptr)
        m_home->releasePlace();
}

void TcpChannel::park() {
    if (m_home != nullptr || selector() == nullptr || !isLingering() || state() != State::STATE_OPEN ||
        sendQueued() > 0)
        return;
    SocketEventSelector* home = selector();
    setSelector(nullptr);
    const bool held = home->holdPlace();  // the place it just left
    JX_ASSERT(held, "kernel/src/tunnel_client/forward/tcp_channel/TcpChannel");
    m_home = home;
}

void TcpChannel::unpark() {
    if (m_home == nullptr)
        return;
    SocketEventSelector* home = m_home;
    m_home = nullptr;
    home->releasePlace();
    if (isValid())
        setSelector(home);
}

}  // namespace jx::net
