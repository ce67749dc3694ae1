#include "client/ProtocolClient.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "client/DicRpc.h"
#include "client/ProtocolChannel.h"
#include "jx/core/Assert.h"
#include "jx/net/Socket.h"
#include "jx/net/SocketEventSelector.h"
#include "jx/net/TcpSocketConnector.h"

namespace tunnel {

// Reports a connect failure that the connector detected while our constructor was still running, on the
// next selector cycle: an always-readable eventfd is the cheapest way to get one delivery soon.
class ProtocolClient::DeferredFailure : public jx::net::ISocketEventHandler {
  public:
    DeferredFailure(jx::net::SocketEventSelector* selector, std::function<void()> fire)
        : m_selector(selector), m_fire(std::move(fire)) {
        m_fd = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_fd >= 0 && !m_selector->addEventHandler(m_fd, this)) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~DeferredFailure() override {
        if (m_fd < 0)
            return;
        m_selector->removeEventHandler(m_fd);
        ::close(m_fd);
    }
    bool isArmed() const { return m_fd >= 0; }

    int getEvents() override { return m_fired ? 0 : jx::net::EVENT_READ; }
    void onEvents(int events) override {
        if (m_fired || !(events & jx::net::EVENT_READ))
            return;
        m_fired = true;
        m_fire();
    }

  private:
    jx::net::SocketEventSelector* m_selector;  // not owned
    std::function<void()> m_fire;
    int m_fd = -1;
    bool m_fired = false;
};

ProtocolClient::ProtocolClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node)
    : m_selector(selector), m_node(node) {
    JX_ASSERT(m_selector, "kernel/src/tunnel_client/client/ProtocolClient");
    m_connector = std::make_unique<jx::net::TcpSocketConnector>(m_selector);
    m_connector->connect(
        node, jx::net::SocketAddress::any(),
        [this](jx::net::Socket* socket) {
            if (socket) {
                _onConnected(socket);
            } else if (m_constructing) {
                m_deferred = std::make_unique<DeferredFailure>(m_selector, [this] { _reportOpenFailed(); });
            } else {
                _reportOpenFailed();
            }
        },
        kConnectTimeoutMs);
    m_constructing = false;
}

ProtocolClient::~ProtocolClient() {
    // The DicRpc gives the channel its dictionary callback back before the channel goes.
    m_rpc.reset();
    m_channel.reset();
    m_connector.reset();
    m_deferred.reset();
}

bool ProtocolClient::sendDictionary(const jx::core::Dictionary<jx::core::Binary>& dictionary) {
    return m_channel && m_channel->sendDictionary(dictionary);
}

bool ProtocolClient::sendData(const jx::core::Binary& packet) {
    return m_channel && m_channel->sendData(packet);
}

void ProtocolClient::disconnect() {
    if (m_channel)
        m_channel->disconnect();
}

void ProtocolClient::_onConnected(jx::net::Socket* socket) {
    socket->setNoDelay(true);
    m_channel = std::make_unique<ProtocolChannel>(socket, m_selector);
    m_channel->setIdleTimeout(kIdleTimeoutMs);
    // The members are read at call time, so subclasses may replace them after construction.
    m_channel->onClosed = [this] {
        if (onClosed)
            onClosed();
    };
    m_channel->onTimeout = [this] {
        if (onTimeout)
            onTimeout();
    };
    m_channel->onDictionary = [this](jx::core::Dictionary<jx::core::Binary>& dictionary) {
        if (onDictionary)
            onDictionary(dictionary);
    };
    m_channel->onData = [this](jx::core::Binary& data) {
        if (onData)
            onData(data);
    };
    m_rpc = std::make_unique<DicRpc>(m_channel.get());
    if (onOpened)
        onOpened();
}

void ProtocolClient::_reportOpenFailed() {
    if (onOpenFailed)
        onOpenFailed();
}

}  // namespace tunnel
