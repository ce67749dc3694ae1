#include "jx/net/TcpSocketAccepter.h"

#include <cerrno>

#include "jx/net/SocketEventSelector.h"

namespace jx::net {

namespace {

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
    if (m_state == State::WaitingForRelease) {
        if (Socket::releasedDescriptors() == m_releasesSeen)
            return 0;
        m_state = State::Accepting;
    }
    return acceptsMore() ? EVENT_READ : 0;
}

int TcpSocketAccepter::nextDeadline() {
    return m_state == State::WaitingForRelease ? m_retry.remaining() : jx::core::Timer::NO_DEADLINE;
}

void TcpSocketAccepter::onEvents(int events) {
    if (events == 0) {
        m_state = State::Accepting;  // a descriptor may have been freed where no Socket counts it
        return;
    }
    if (!(events & EVENT_READ))
        return;
    while (m_socket.isValid() && acceptsMore()) {
        Socket accepted;
        // Counted before the attempt: a release while it fails still lets the next cycle try again.
        const uint64_t releases = Socket::releasedDescriptors();
        if (!m_socket.accept(accepted)) {
            if (outOfDescriptors(errno)) {
                m_state = State::WaitingForRelease;
                m_releasesSeen = releases;
                m_retry.reset();
            }
            break;
        }
        if (onAccepted)
            onAccepted(&accepted);
        // A connection the callback did not take is closed here, when `accepted` goes.
    }
}

}  // namespace jx::net
