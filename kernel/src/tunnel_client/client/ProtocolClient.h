#pragma once

#include <memory>

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/net/SocketAddress.h"
#include "tunnel_client/client/ProtocolChannel.h"

namespace jx::net {
class DeferredCall;
class Socket;
class SocketEventSelector;
class TcpSocketConnector;
}  // namespace jx::net

namespace tunnel {

class DicRpc;

// One control connection to one edge node. Starts connecting at construction (3 s to establish); once up
// it runs a ProtocolChannel with a 4 s idle limit and a DicRpc on it. Used for one connection only: after
// a failure or close the owner destroys it, never from inside one of its callbacks.
//
// The layer above is the subclass: what happens to the connection reaches it through the protected
// virtual calls below, each made once per event, directly by the channel (tunnel data) or by this class.
// A subclass that overrides one calls its base's version where the base has work of its own.
// Dictionaries that answer no call are ignored. Selector thread only.
class ProtocolClient : protected ProtocolChannel::IHandler {
  public:
    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kIdleTimeoutMs = 4000;

    // The selector is borrowed and outlives the client.
    ProtocolClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node);
    ~ProtocolClient() override;
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // False while there is no connection.
    bool sendDictionary(const jx::core::Dictionary<jx::core::Binary>& dictionary);
    bool sendData(const jx::core::Binary& packet);
    // Bytes sent but not yet given to the system (0 while there is no connection).
    int queuedBytes() const;
    // Abortive close; connectionClosed follows in a later delivery.
    void disconnect();

    const jx::net::SocketAddress& node() const { return m_node; }
    bool isConnected() const { return m_channel != nullptr; }

  protected:
    // The connection is up and the DicRpc ready.
    virtual void connectionOpened() {}
    // Every connect failure, always reported on a later selector cycle (never inside the constructor).
    virtual void connectionOpenFailed() {}
    virtual void connectionClosed() {}
    // Idle limit; connectionClosed follows.
    virtual void connectionTimedOut() {}
    // Queued bytes went to the system.
    virtual void dataSent(int /*bytes*/) {}
    // After connectionOpenFailed or connectionClosed, once: the connection is gone and its descriptor
    // given back.
    virtual void connectionEnded() {}
    // A tunnel-data frame, straight from the channel; a plain session carries none.
    void dataReceived(jx::core::Binary& /*data*/) override {}

    DicRpc* rpc() { return m_rpc.get(); }
    jx::net::SocketEventSelector* selector() const { return m_selector; }

  private:
    void dictionaryReceived(jx::core::Dictionary<jx::core::Binary>& dictionary) final;
    void _onConnected(jx::net::Socket* socket);
    void _reportOpenFailed();

    jx::net::SocketEventSelector* m_selector;  // not owned
    std::unique_ptr<jx::net::TcpSocketConnector> m_connector;
    std::unique_ptr<ProtocolChannel> m_channel;  // null until connected
    std::unique_ptr<DicRpc> m_rpc;               // null until connected
    jx::net::SocketAddress m_node;
    std::unique_ptr<jx::net::DeferredCall> m_deferred;  // reports a connect failure
};

}  // namespace tunnel
