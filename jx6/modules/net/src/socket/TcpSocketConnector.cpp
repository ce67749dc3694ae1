/*
 * Runs one outgoing TCP connect at a time on the selector's loop and hands the outcome to a
 * callback. A valid m_socket marks an attempt under way; without it the handler methods ask for
 * nothing and ignore events. Success, error, time-out and cancel() all reach _finish() through
 * onEvents().
 */
#include "jx/net/TcpSocketConnector.h"

#include "jx/net/SocketEventSelector.h"

namespace jx::net {

TcpSocketConnector::TcpSocketConnector(SocketEventSelector* sel) : m_selector(sel) {}

// A callback still pending is dropped without being called.
TcpSocketConnector::~TcpSocketConnector() {
    if (m_socket.isValid()) {
        if (m_selector != nullptr)
            m_selector->removeEventHandler(m_socket.handle());
        m_socket.setLinger(true, 0);
        m_socket.close();
    }
}

void TcpSocketConnector::connect(const SocketAddress& remote, Callback callback, int timeoutMs) {
    connect(remote, SocketAddress::any(), std::move(callback), timeoutMs);
}

void TcpSocketConnector::connect(const SocketAddress& remote, const SocketAddress& local, Callback callback,
                                 int timeoutMs) {
    if (m_socket.isValid()) {  // busy: the connect under way goes on
        if (callback)
            callback(nullptr);
        return;
    }
    Socket s(Socket::TYPE_TCP);
    // A failure in this chain calls back before connect() returns, not from the loop.
    if (m_selector == nullptr || !s.setBlocking(false) || !s.bind(local) || !s.connect(remote) ||
        !m_selector->addEventHandler(s.handle(), this)) {
        if (callback)
            callback(nullptr);
        return;
    }
    m_socket.swap(s);
    m_limit = jx::core::Timer(timeoutMs);
    m_aborted = false;
    m_callback = std::move(callback);
}

void TcpSocketConnector::cancel() {
    if (!m_socket.isValid())
        return;
    m_socket.shutdown(1);
    m_socket.setLinger(true, 0);
    // The callback is not run here; it gets nullptr when the loop next calls onEvents().
    m_aborted = true;
}

int TcpSocketConnector::getEvents() {
    if (!m_socket.isValid())
        return 0;
    return m_aborted ? (EVENT_READ | EVENT_WRITE) : EVENT_WRITE;
}

int TcpSocketConnector::nextDeadline() {
    if (!m_socket.isValid())
        return jx::core::Timer::NO_DEADLINE;
    // Cancelled 200 ms into a 5000 ms limit, the answer drops from about 4800 to 0, so the next
    // cycle does not wait and calls onEvents() even if the shutdown raises no event.
    return m_aborted ? 0 : m_limit.remaining();
}

void TcpSocketConnector::onEvents(int events) {
    if (!m_socket.isValid())
        return;
    // Tested before writability, because a failed connect also reports its socket writable.
    if (m_socket.hasError() || m_aborted) {
        _finish(false);
    } else if (events & EVENT_WRITE) {
        _finish(true);
    } else if (m_limit.expired()) {
        _finish(false);
    }
}

// Leaves the connector idle before calling back, so the callback may start the next connect.
void TcpSocketConnector::_finish(bool connected) {
    Socket s;
    s.swap(m_socket);
    if (m_selector != nullptr)
        m_selector->removeEventHandler(s.handle());
    // Moved to a local, so a connect() made inside the callback can set m_callback without
    // destroying the function being run.
    Callback callback = std::move(m_callback);
    m_callback = nullptr;
    m_aborted = false;
    if (connected) {
        if (callback)
            callback(&s);
    } else {
        // A failed attempt ends with a reset rather than lingering in the system.
        s.setLinger(true, 0);
        s.close();
        if (callback)
            callback(nullptr);
    }
    if (s.isValid()) {  // the callback left the connection: abortive close
        s.setLinger(true, 0);
        s.close();
    }
}

}  // namespace jx::net
