#include "jx/net/TcpSocketAccepter.h"

#include <cerrno>

#include "jx/net/SocketEventSelector.h"

namespace jx::net {

namespace {

// Out of descriptors, the pending connection keeps the listener readable; without a pause the loop
// would spin at full speed until descriptors are freed.
constexpr int kOutOfDescriptorsPauseMs = 100;

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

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
    if (m_paused) {
        if (!m_pause.expired())
            return 0;
        m_paused = false;
    }
    return acceptsMore() ? EVENT_READ : 0;
}

int TcpSocketAccepter::nextDeadline() {
    return m_paused ? m_pause.remaining() : jx::core::Timer::NO_DEADLINE;
}

void TcpSocketAccepter::onEvents(int events) {
    if (!(events & EVENT_READ))
        return;
    while (m_socket.isValid() && acceptsMore()) {
        Socket accepted;
        if (!m_socket.accept(accepted)) {
            if (outOfDescriptors(errno)) {
                m_paused = true;
                m_pause.setInterval(kOutOfDescriptorsPauseMs);
            }
            break;
        }
        if (onAccepted)
            onAccepted(&accepted);
        // A connection the callback did not take is closed here, when `accepted` goes.
    }
}

}  // namespace jx::net
