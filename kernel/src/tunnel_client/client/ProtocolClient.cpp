#include "tunnel_client/client/ProtocolClient.h"

#include "jx/core/Assert.h"
#include "jx/net/DeferredCall.h"
#include "jx/net/Socket.h"
#include "jx/net/SocketEventSelector.h"
#include "jx/net/TcpSocketConnector.h"
#include "tunnel_client/client/DicRpc.h"
#include "tunnel_client/client/ProtocolChannel.h"

namespace tunnel {

ProtocolClient::ProtocolClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node)
    : m_selector(selector), m_node(node) {
    JX_ASSERT(m_selector, "kernel/src/tunnel_client/client/ProtocolClient");
    m_deferred = std::make_unique<jx::net::DeferredCall>(m_selector);
    m_connector = std::make_unique<jx::net::TcpSocketConnector>(m_selector);
    m_connector->connect(
        node, jx::net::SocketAddress::any(),
        [this](jx::net::Socket* socket) {
            if (socket) {
                _onConnected(socket);
            } else {
                // An immediate refusal arrives while the constructors still run: reported on the next
                // cycle, when every subclass has its callbacks in place.
                m_deferred->post([this] { _reportOpenFailed(); });
            }
        },
        kConnectTimeoutMs);
}

ProtocolClient::~ProtocolClient() {
    // The DicRpc borrows the channel: it goes first.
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

int ProtocolClient::queuedBytes() const {
    return m_channel ? m_channel->sendQueued() : 0;
}

void ProtocolClient::disconnect() {
    if (m_channel)
        m_channel->disconnect();
}

void ProtocolClient::_onConnected(jx::net::Socket* socket) {
    socket->setNoDelay(true);
    m_channel = std::make_unique<ProtocolChannel>(socket, m_selector);
    m_channel->setIdleTimeout(kIdleTimeoutMs);
    m_rpc = std::make_unique<DicRpc>(m_channel.get());
    m_channel->setHandler(this);
    m_channel->onClosed = [this] {
        connectionClosed();
        connectionEnded();
    };
    m_channel->onTimeout = [this] { connectionTimedOut(); };
    m_channel->onSent = [this](int bytes) { dataSent(bytes); };
    connectionOpened();
}

void ProtocolClient::dictionaryReceived(jx::core::Dictionary<jx::core::Binary>& dictionary) {
    // Nodes send no dictionary on their own that this system reads: what answers no call is ignored.
    m_rpc->receive(dictionary);
}

void ProtocolClient::_reportOpenFailed() {
    connectionOpenFailed();
    connectionEnded();
}

}  // namespace tunnel
