#include "jx/net/TcpSocketAccepter.h"

#include "jx/net/SocketEventSelector.h"

namespace jx::net {

TcpSocketAccepter::TcpSocketAccepter(SocketEventSelector* sel, const SocketAddress& local) : m_selector(sel) {
    if (sel == nullptr)
        return;
    Socket s(Socket::TYPE_TCP);
    if (!s.setBlocking(false) || !s.setReuseAddress(true) || !s.bind(local) || !s.listen())
        return;
    if (!sel->addEventHandler(s.handle(), this))
        return;
    m_socket.swap(s);
}

TcpSocketAccepter::~TcpSocketAccepter() {
    if (m_selector != nullptr && m_socket.isValid())
        m_selector->removeEventHandler(m_socket.handle());
    m_socket.close();
}

int TcpSocketAccepter::getEvents() {
    return EVENT_READ;
}

void TcpSocketAccepter::onEvents(int events) {
    if (!(events & EVENT_READ))
        return;
    while (m_socket.isValid()) {
        Socket accepted;
        if (!m_socket.accept(accepted))
            break;
        if (onAccepted)
            onAccepted(&accepted);
        // A connection the callback did not take is closed here, when `accepted` goes.
    }
}

}  // namespace jx::net
