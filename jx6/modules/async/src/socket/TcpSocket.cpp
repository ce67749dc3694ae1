#include "jx/async/TcpSocket.h"

#include <algorithm>
#include <utility>

#include "jx/async/SocketReactor.h"
#include "jx/core/Assert.h"

namespace jx::async {

namespace {

constexpr const char* kSource = "jx6/modules/async/src/socket/TcpSocket";
// A connect without a time-out of its own must still end: a silent peer would hold it for minutes.
constexpr int kDefaultConnectTimeoutMs = 10000;
// Largest single read of the read step.
constexpr int kReadChunk = 65536;
// jx::net::Socket::shutdown arguments.
constexpr int kStopSending = 0;
constexpr int kStopReceiving = 1;

}  // namespace

TcpSocket::TcpSocket(SocketReactor* reactor) : m_reactor(reactor), m_socket(jx::net::Socket::TYPE_TCP) {
    if (m_socket.isValid() && !m_socket.setBlocking(false))
        m_socket.close();
}

TcpSocket::TcpSocket(SocketReactor* reactor, jx::net::Socket* adopt) : m_reactor(reactor) {
    if (adopt == nullptr)
        return;
    m_socket.swap(*adopt);
    if (m_socket.isValid() && !m_socket.setBlocking(false))
        m_socket.close();
}

TcpSocket::~TcpSocket() {
    JX_ASSERT(this->idle(), kSource);
    JX_ASSERT(m_closing == CloseMode::None, kSource);
    if (!m_socket.isValid())
        return;
    if (m_reactor != nullptr)
        m_reactor->forget(m_socket.handle());
    _closeDescriptor(CloseMode::Disconnect);
}

bool TcpSocket::bind(const jx::net::SocketAddress& address) {
    return m_socket.bind(address);
}

bool TcpSocket::listen() {
    return m_socket.listen();
}

jx::net::SocketAddress TcpSocket::localAddress() const {
    return m_socket.localAddress();
}

jx::net::SocketAddress TcpSocket::peerAddress() const {
    return m_socket.peerAddress();
}

void TcpSocket::swap(TcpSocket& socket) {
    JX_ASSERT(this->idle(), kSource);
    JX_ASSERT(socket.idle(), kSource);
    JX_ASSERT(m_closing == CloseMode::None, kSource);
    JX_ASSERT(socket.m_closing == CloseMode::None, kSource);
    std::swap(m_reactor, socket.m_reactor);
    m_socket.swap(socket.m_socket);
    std::swap(m_closing, socket.m_closing);
    std::swap(m_closeWaiters, socket.m_closeWaiters);
}

bool TcpSocket::idle() const {
    return !m_connectCallback && !m_acceptCallback && !m_recvCallback && !m_sendCallback &&
           m_closeWaiters.isEmpty();
}

bool TcpSocket::setReactor(SocketReactor* reactor) {
    JX_ASSERT(this->idle(), kSource);
    JX_ASSERT(m_closing == CloseMode::None, kSource);
    m_reactor = reactor;
    return idle();
}

void TcpSocket::connect(const jx::net::SocketAddress& address, const std::function<void(bool)>& callback,
                        int timeoutMs) {
    if (!callback)
        return;
    if (!idle() || m_reactor == nullptr || !m_socket.isValid() ||
        !m_reactor->canWaitWrite(m_socket.handle()) || !m_socket.connect(address)) {
        _postFailure([callback] { callback(false); });
        return;
    }
    m_connectCallback = callback;
    m_reactor->waitWrite(
        m_socket.handle(), [this](bool ready) { _onConnectReady(ready); },
        timeoutMs < 0 ? kDefaultConnectTimeoutMs : timeoutMs);
}

void TcpSocket::_onConnectReady(bool ready) {
    // Writable also means the attempt has ended in failure (refused, unreachable): only a descriptor
    // without a pending error is connected.
    const bool connected = ready && !m_socket.hasError();
    std::function<void(bool)> callback = std::move(m_connectCallback);
    m_connectCallback = nullptr;
    callback(connected);
    _tryCompleteClose();
}

void TcpSocket::accept(const std::function<void(TcpSocket&)>& callback, int timeoutMs) {
    if (!callback)
        return;
    if (m_acceptCallback || m_recvCallback || !m_closeWaiters.isEmpty() || m_reactor == nullptr ||
        !m_socket.isValid() || !m_reactor->canWaitRead(m_socket.handle())) {
        _postFailure([callback] {
            TcpSocket none(nullptr, nullptr);
            callback(none);
        });
        return;
    }
    m_acceptCallback = callback;
    m_reactor->waitRead(
        m_socket.handle(), [this](bool ready) { _onAcceptReady(ready); }, timeoutMs);
}

void TcpSocket::_onAcceptReady(bool ready) {
    std::function<void(TcpSocket&)> callback = std::move(m_acceptCallback);
    m_acceptCallback = nullptr;
    jx::net::Socket accepted;
    if (ready && m_socket.accept(accepted)) {
        TcpSocket connection(m_reactor, &accepted);
        callback(connection);
    } else {
        TcpSocket none(nullptr, nullptr);
        callback(none);
    }
    _tryCompleteClose();
}

void TcpSocket::recv(int maxSize, const std::function<void(jx::core::Binary&)>& callback, int timeoutMs) {
    if (!callback)
        return;
    if (m_recvCallback || m_acceptCallback || !m_closeWaiters.isEmpty() || m_reactor == nullptr ||
        !m_socket.isValid() || !m_reactor->canWaitRead(m_socket.handle()) || maxSize <= 0) {
        _postFailure([callback] {
            jx::core::Binary none;
            callback(none);
        });
        return;
    }
    m_recvLimit = maxSize;
    m_recvCallback = callback;
    m_reactor->waitRead(
        m_socket.handle(), [this](bool ready) { _onRecvReady(ready); }, timeoutMs);
}

// Drains what the descriptor holds, up to the limit, in one step rather than one read per iteration.
void TcpSocket::_onRecvReady(bool ready) {
    jx::core::Binary data;
    int wanted = m_recvLimit;
    while (ready && m_socket.poll(true, false, false, 0)) {
        const int at = data.length();
        const int chunk = std::min(wanted, kReadChunk);
        data.resize(at + chunk);
        const int n = m_socket.recv(data, at, chunk);
        if (n <= 0) {
            // End of stream or error: what was read so far is still delivered.
            data.resize(at);
            break;
        }
        data.resize(at + n);
        if (n >= wanted)
            break;
        wanted -= n;
    }
    _completeRecv(data);
}

void TcpSocket::_completeRecv(jx::core::Binary& data) {
    m_recvLimit = 0;
    std::function<void(jx::core::Binary&)> callback = std::move(m_recvCallback);
    m_recvCallback = nullptr;
    callback(data);
    _tryCompleteClose();
}

void TcpSocket::send(const jx::core::Binary& data, const std::function<void(bool)>& callback, int timeoutMs) {
    if (!callback)
        return;
    if (m_sendCallback || m_connectCallback || !m_closeWaiters.isEmpty() || m_reactor == nullptr ||
        !m_socket.isValid() || !m_reactor->canWaitWrite(m_socket.handle()) || data.isEmpty()) {
        _postFailure([callback] { callback(false); });
        return;
    }
    m_sending = data;
    m_sendOffset = 0;
    m_sendCallback = callback;
    m_sendNoDeadline = timeoutMs < 0;
    if (!m_sendNoDeadline)
        m_sendDeadline.setInterval(timeoutMs);
    m_reactor->waitWrite(
        m_socket.handle(), [this](bool ready) { _onSendReady(ready); }, _sendTimeLeft());
}

void TcpSocket::_onSendReady(bool ready) {
    if (ready)
        _doSendNow();
    else
        _completeSend(false);
}

// Writes until everything is out or the descriptor would block, then waits for room again.
void TcpSocket::_doSendNow() {
    if (m_sendOffset >= m_sending.length()) {
        _completeSend(true);
        return;
    }
    while (m_socket.poll(false, true, false, 0)) {
        const int n = m_socket.send(m_sending, m_sendOffset, m_sending.length() - m_sendOffset);
        if (n <= 0) {
            _completeSend(false);
            return;
        }
        m_sendOffset += n;
        JX_ASSERT(m_sendOffset <= m_sending.length(), kSource);
        if (m_sendOffset == m_sending.length()) {
            _completeSend(true);
            return;
        }
    }
    // A deadline already passed gives 0, which the reactor refuses with false.
    m_reactor->waitWrite(
        m_socket.handle(), [this](bool ready) { _onSendReady(ready); }, _sendTimeLeft());
}

void TcpSocket::_completeSend(bool ok) {
    m_sending.clear();
    m_sendOffset = 0;
    std::function<void(bool)> callback = std::move(m_sendCallback);
    m_sendCallback = nullptr;
    callback(ok);
    _tryCompleteClose();
}

int TcpSocket::_sendTimeLeft() const {
    return m_sendNoDeadline ? -1 : m_sendDeadline.remaining();
}

void TcpSocket::_postFailure(std::function<void()> task) {
    if (m_reactor != nullptr)
        m_reactor->post(std::move(task));
}

// Steps shared by shutdown and disconnect; false when the call has been answered already.
bool TcpSocket::_closeStarting(const std::function<void()>& callback) {
    if (m_closing == CloseMode::None && !m_socket.isValid()) {
        _postFailure(callback);
        return false;
    }
    // Without a reactor the close could never be answered and the socket never destroyed; the
    // destructor closes the descriptor instead.
    if (m_reactor == nullptr)
        return false;
    // Each call holds a place, so every caller is answered once.
    m_closeWaiters.append(callback ? callback : [] {});
    return true;
}

void TcpSocket::shutdown(const std::function<void()>& callback) {
    if (!_closeStarting(callback) || m_closing != CloseMode::None)
        return;
    m_closing = CloseMode::Shutdown;
    if (m_recvCallback || m_acceptCallback)
        m_reactor->cancelRead(m_socket.handle());
    if (m_connectCallback)
        m_reactor->cancelWrite(m_socket.handle());
    _tryCompleteClose();
}

void TcpSocket::disconnect(const std::function<void()>& callback) {
    if (!_closeStarting(callback) || m_closing == CloseMode::Disconnect)
        return;
    const CloseMode previous = m_closing;
    m_closing = CloseMode::Disconnect;
    if (previous == CloseMode::None && (m_recvCallback || m_acceptCallback))
        m_reactor->cancelRead(m_socket.handle());
    if (m_sendCallback || (previous == CloseMode::None && m_connectCallback))
        m_reactor->cancelWrite(m_socket.handle());
    _tryCompleteClose();
}

void TcpSocket::_tryCompleteClose() {
    if (m_closing == CloseMode::None)
        return;
    if (m_connectCallback || m_acceptCallback || m_recvCallback || m_sendCallback)
        return;
    // The socket cannot be destroyed before this runs: its close waiters keep it busy.
    m_reactor->post([this] { _finalClose(); });
}

void TcpSocket::_finalClose() {
    // A second close check may have posted this again; the first run did the work.
    if (m_closing == CloseMode::None)
        return;
    jx::core::Array<std::function<void()>> waiters = std::move(m_closeWaiters);
    m_closeWaiters.clear();
    m_reactor->forget(m_socket.handle());
    _closeDescriptor(m_closing);
    m_closing = CloseMode::None;
    for (const std::function<void()>& waiter : waiters)
        m_reactor->post(waiter);
}

void TcpSocket::_closeDescriptor(CloseMode mode) {
    if (mode == CloseMode::Shutdown) {
        m_socket.shutdown(kStopSending);
    } else {
        // Linger 0: the peer sees a reset rather than an orderly end.
        m_socket.setLinger(true, 0);
        m_socket.shutdown(kStopReceiving);
    }
    m_socket.close();
}

}  // namespace jx::async
