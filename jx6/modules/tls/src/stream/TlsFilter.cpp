#include "jx/tls/TlsFilter.h"

#include <mbedtls/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "jx/async/SocketReactor.h"
#include "jx/core/Assert.h"
#include "jx/tls/TlsContext.h"

namespace jx::tls {

namespace {

constexpr const char* kSource = "jx6/modules/tls/src/stream/TlsFilter";
// A handshake must end even when the caller gives no time-out: a silent peer would hold it for ever.
constexpr int kDefaultHandshakeTimeoutMs = 10000;
// One record's payload: the largest piece read from the inner stream and the most one recv returns.
constexpr int kRecordSize = 16384;

// Counts the public calls under way, so that completions inside them are posted.
class CallScope {
  public:
    explicit CallScope(int& depth) : m_depth(depth) { ++m_depth; }
    ~CallScope() { --m_depth; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    int& m_depth;
};

}  // namespace

// The mbedTLS state of one connection attempt; the context refers to the configuration.
struct TlsFilter::Session {
    Session() {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
    }
    ~Session() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
};

TlsFilter::TlsFilter(jx::async::StreamSocket* inner, TlsContext* context, int role)
    : m_inner(inner), m_context(context), m_role(role), m_session(std::make_unique<Session>()) {}

TlsFilter::~TlsFilter() {
    JX_ASSERT(this->idle(), kSource);
}

void TlsFilter::setServerName(const jx::core::String& name) {
    m_serverName = name;
}

jx::async::SocketReactor* TlsFilter::reactor() const {
    return m_inner == nullptr ? nullptr : m_inner->reactor();
}

bool TlsFilter::idle() const {
    return !m_handshakeCallback && !m_recvCallback && !m_sendCallback && !m_innerRecvOutstanding &&
           !m_innerSendOutstanding;
}

bool TlsFilter::setReactor(jx::async::SocketReactor* reactor) {
    // The inner stream treats a change while busy as a broken invariant; refuse it here instead.
    if (!idle() || m_inner == nullptr || !m_inner->idle())
        return false;
    return m_inner->setReactor(reactor);
}

void TlsFilter::handshake(const std::function<void(bool)>& callback, int timeoutMs) {
    if (!callback)
        return;
    CallScope scope(m_callDepth);
    const int effectiveMs = timeoutMs < 0 ? kDefaultHandshakeTimeoutMs : timeoutMs;
    if (m_handshakeCallback || m_closed || m_handshakeDone || m_inner == nullptr || m_context == nullptr ||
        reactor() == nullptr || effectiveMs == 0) {
        _deliver([callback] { callback(false); });
        return;
    }
    m_handshakeCallback = callback;
    m_handshakeDeadline.setInterval(effectiveMs);
    if (!_setUp()) {
        _completeHandshake(false);
        return;
    }
    _pump();
}

void TlsFilter::recv(int maxSize, const std::function<void(jx::core::Binary&)>& callback, int timeoutMs) {
    if (!callback)
        return;
    CallScope scope(m_callDepth);
    // Established means the handshake has also completed: a server's is done before its last flight
    // is out.
    if (m_recvCallback || m_closed || !m_handshakeDone || m_handshakeCallback || !m_setUp || maxSize <= 0 ||
        reactor() == nullptr) {
        _deliver([callback] {
            jx::core::Binary none;
            callback(none);
        });
        return;
    }
    m_recvLimit = maxSize;
    m_recvCallback = callback;
    m_recvNoDeadline = timeoutMs < 0;
    if (!m_recvNoDeadline)
        m_recvDeadline.setInterval(timeoutMs);
    _pump();
}

void TlsFilter::send(const jx::core::Binary& data, const std::function<void(bool)>& callback, int timeoutMs) {
    if (!callback)
        return;
    CallScope scope(m_callDepth);
    if (m_sendCallback || m_closed || !m_handshakeDone || m_handshakeCallback || !m_setUp || data.isEmpty() ||
        reactor() == nullptr) {
        _deliver([callback] { callback(false); });
        return;
    }
    m_sending = data;
    m_sendOffset = 0;
    m_sendCallback = callback;
    m_sendNoDeadline = timeoutMs < 0;
    if (!m_sendNoDeadline)
        m_sendDeadline.setInterval(timeoutMs);
    _pump();
}

void TlsFilter::shutdown(const std::function<void()>& callback) {
    CallScope scope(m_callDepth);
    if (!m_closed) {
        // A close-notify after a send cut short would present the truncated stream as complete.
        const bool sendCut = static_cast<bool>(m_sendCallback);
        _close();
        if (m_setUp && m_handshakeDone && !sendCut && !m_innerSendOutstanding) {
            mbedtls_ssl_close_notify(&m_session->ssl);
            _flushOut();
        }
    }
    // The inner stream lets the close-notify send finish before it closes.
    if (m_inner != nullptr)
        m_inner->shutdown(callback);
}

void TlsFilter::disconnect(const std::function<void()>& callback) {
    CallScope scope(m_callDepth);
    m_outgoing.clear();
    if (!m_closed)
        _close();
    if (m_inner != nullptr)
        m_inner->disconnect(callback);
}

// Marks the filter closed and fails what is pending; inner operations end with the inner close.
void TlsFilter::_close() {
    m_closed = true;
    m_wantRead = false;
    if (m_handshakeCallback)
        _completeHandshake(false);
    if (m_recvCallback) {
        jx::core::Binary none;
        _completeRecv(none);
    }
    if (m_sendCallback)
        _completeSend(false);
}

bool TlsFilter::_setUp() {
    if (m_setUp)
        _resetSession();
    if (m_context == nullptr)
        return false;
    const bool client = m_role == kClient;
    mbedtls_ssl_config& conf = m_session->conf;
    if (mbedtls_ssl_config_defaults(&conf, client ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return false;
    if (!m_context->configure(&conf, client))
        return false;
    // Without a name mbedTLS checks the chain but not whose certificate it is.
    if (client && m_context->verify() && m_serverName.isEmpty())
        return false;
    mbedtls_ssl_context& ssl = m_session->ssl;
    if (mbedtls_ssl_setup(&ssl, &conf) != 0)
        return false;
    mbedtls_ssl_set_bio(&ssl, this, &TlsFilter::_bioSend, &TlsFilter::_bioRecv, nullptr);
    // Sets the name announced in the hello and the one the certificate must carry.
    if (client && !m_serverName.isEmpty() && mbedtls_ssl_set_hostname(&ssl, m_serverName.utf8().c_str()) != 0)
        return false;
    m_setUp = true;
    return true;
}

void TlsFilter::_resetSession() {
    m_session.reset();
    m_session = std::make_unique<Session>();
    m_setUp = false;
    m_handshakeDone = false;
}

// Advances whatever is pending, then moves ciphertext: runs after every start and inner completion.
void TlsFilter::_pump() {
    if (m_closed)
        return;
    if (m_handshakeCallback) {
        _stepHandshake();
    } else if (m_setUp && m_handshakeDone) {
        if (m_sendCallback)
            _stepSend();
        if (m_recvCallback)
            _stepRecv();
    }
    // A callback run above may have closed the filter.
    if (m_closed)
        return;
    _flushOut();
    // Only on behalf of a pending operation, whose deadline bounds the inner receive.
    if (m_wantRead && !m_innerRecvOutstanding && (m_handshakeCallback || m_recvCallback || m_sendCallback))
        _startInnerRecv();
}

void TlsFilter::_stepHandshake() {
    if (!m_handshakeDone) {
        const int result = mbedtls_ssl_handshake(&m_session->ssl);
        if (result == MBEDTLS_ERR_SSL_WANT_WRITE)
            return;
        if (result == MBEDTLS_ERR_SSL_WANT_READ) {
            m_wantRead = true;
            return;
        }
        if (result != 0) {
            // The alert mbedTLS queued still goes out with the next flush.
            _completeHandshake(false);
            return;
        }
        m_handshakeDone = true;
    }
    _flushOut();
    if (m_outgoing.isEmpty() && !m_innerSendOutstanding)
        _completeHandshake(true);
}

// One record per step: the next is written when the inner stream has taken this one.
void TlsFilter::_stepSend() {
    if (m_sendOffset < m_sending.length()) {
        const int result = mbedtls_ssl_write(&m_session->ssl, m_sending.data() + m_sendOffset,
                                             static_cast<size_t>(m_sending.length() - m_sendOffset));
        if (result == MBEDTLS_ERR_SSL_WANT_WRITE)
            return;
        if (result == MBEDTLS_ERR_SSL_WANT_READ) {
            m_wantRead = true;
            return;
        }
        if (result <= 0) {
            _completeSend(false);
            return;
        }
        m_sendOffset += result;
        if (m_sendOffset < m_sending.length())
            return;
    }
    _flushOut();
    if (m_outgoing.isEmpty() && !m_innerSendOutstanding)
        _completeSend(true);
}

void TlsFilter::_stepRecv() {
    const int wanted = std::min(m_recvLimit, kRecordSize);
    jx::core::Binary data;
    data.resize(wanted);
    const int result = mbedtls_ssl_read(&m_session->ssl, data.data(), static_cast<size_t>(wanted));
    if (result > 0) {
        data.resize(result);
        _completeRecv(data);
        return;
    }
    if (result == MBEDTLS_ERR_SSL_WANT_READ) {
        m_wantRead = true;
        return;
    }
    if (result == MBEDTLS_ERR_SSL_WANT_WRITE)
        return;
    // 0 and the peer's close-notify are the end of the stream; other errors end it too.
    jx::core::Binary none;
    _completeRecv(none);
}

// Everything produced since the last flush goes out in one inner send.
void TlsFilter::_flushOut() {
    if (m_innerSendOutstanding || m_outgoing.isEmpty() || m_inner == nullptr)
        return;
    jx::core::Binary out;
    out.swap(m_outgoing);
    m_innerSendOutstanding = true;
    m_inner->send(
        out, [this](bool ok) { _onInnerSent(ok); }, _innerTimeout());
}

void TlsFilter::_startInnerRecv() {
    m_wantRead = false;
    m_innerRecvOutstanding = true;
    m_inner->recv(
        kRecordSize, [this](jx::core::Binary& data) { _onInnerReceived(data); }, _innerTimeout());
}

// The nearest deadline of the pending operations; -1 when none has one.
int TlsFilter::_innerTimeout() const {
    int bound = -1;
    const auto consider = [&bound](int left) {
        if (bound < 0 || left < bound)
            bound = left;
    };
    if (m_handshakeCallback)
        consider(m_handshakeDeadline.remaining());
    if (m_recvCallback && !m_recvNoDeadline)
        consider(m_recvDeadline.remaining());
    if (m_sendCallback && !m_sendNoDeadline)
        consider(m_sendDeadline.remaining());
    return bound;
}

void TlsFilter::_onInnerSent(bool ok) {
    m_innerSendOutstanding = false;
    // Closing failed everything pending already; a close-notify needs nothing more.
    if (m_closed)
        return;
    if (ok)
        _pump();
    else
        _failAll();
}

void TlsFilter::_onInnerReceived(jx::core::Binary& data) {
    m_innerRecvOutstanding = false;
    // A step that ran while this receive was out may have asked for input already on its way; with
    // the new data the session says afresh whether it needs more.
    m_wantRead = false;
    if (m_closed)
        return;
    if (data.isEmpty()) {
        _failAll();
        return;
    }
    m_incoming.append(data);
    _pump();
}

void TlsFilter::_failAll() {
    m_wantRead = false;
    m_incoming.clear();
    m_outgoing.clear();
    if (m_handshakeCallback)
        _completeHandshake(false);
    if (m_recvCallback) {
        jx::core::Binary none;
        _completeRecv(none);
    }
    if (m_sendCallback)
        _completeSend(false);
}

void TlsFilter::_completeHandshake(bool ok) {
    if (!ok) {
        // A fresh session lets handshake() start over; ciphertext of the failed one is of no use.
        _resetSession();
        m_wantRead = false;
        m_incoming.clear();
    }
    std::function<void(bool)> callback = std::move(m_handshakeCallback);
    m_handshakeCallback = nullptr;
    _deliver([callback, ok] { callback(ok); });
}

void TlsFilter::_completeRecv(jx::core::Binary& data) {
    m_recvLimit = 0;
    std::function<void(jx::core::Binary&)> callback = std::move(m_recvCallback);
    m_recvCallback = nullptr;
    if (m_callDepth == 0) {
        callback(data);
        return;
    }
    _deliver([callback, data]() mutable { callback(data); });
}

void TlsFilter::_completeSend(bool ok) {
    m_sending.clear();
    m_sendOffset = 0;
    std::function<void(bool)> callback = std::move(m_sendCallback);
    m_sendCallback = nullptr;
    _deliver([callback, ok] { callback(ok); });
}

// Direct from reactor callbacks; posted from inside a public call, so nothing completes within it.
void TlsFilter::_deliver(std::function<void()> task) {
    if (m_callDepth == 0) {
        task();
        return;
    }
    if (jx::async::SocketReactor* r = reactor())
        r->post(std::move(task));
}

int TlsFilter::_bioSend(void* filter, const unsigned char* data, size_t length) {
    if (length > static_cast<size_t>(INT_MAX))
        return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    if (length == 0 || data == nullptr)
        return 0;
    static_cast<TlsFilter*>(filter)->m_outgoing.append(data, static_cast<int>(length));
    return static_cast<int>(length);
}

int TlsFilter::_bioRecv(void* filter, unsigned char* data, size_t length) {
    jx::core::Binary& incoming = static_cast<TlsFilter*>(filter)->m_incoming;
    if (incoming.isEmpty())
        return MBEDTLS_ERR_SSL_WANT_READ;
    const int count = static_cast<int>(std::min(length, static_cast<size_t>(incoming.length())));
    std::memcpy(data, incoming.data(), static_cast<size_t>(count));
    incoming.erase(0, count);
    return count;
}

}  // namespace jx::tls
