#pragma once

#include <functional>
#include <memory>

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/net/SocketAddress.h"

namespace jx::net {
class DeferredCall;
class Socket;
class SocketEventSelector;
class TcpSocketConnector;
}  // namespace jx::net

namespace tunnel {

class DicRpc;
class ProtocolChannel;

// One control connection to one edge node. Starts connecting at construction (3 s to establish); once up
// it runs a ProtocolChannel with a 4 s idle limit and a DicRpc on it. Used for one connection only: after
// a failure or close the owner destroys it, never from inside one of its callbacks.
// Selector thread only.
class ProtocolClient {
  public:
    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kIdleTimeoutMs = 4000;

    // The selector is borrowed and outlives the client.
    ProtocolClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node);
    virtual ~ProtocolClient();
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // False while there is no connection.
    bool sendDictionary(const jx::core::Dictionary<jx::core::Binary>& dictionary);
    bool sendData(const jx::core::Binary& packet);
    // Bytes sent but not yet given to the system (0 while there is no connection).
    int queuedBytes() const;
    // Abortive close; onClosed follows in a later delivery.
    void disconnect();

    const jx::net::SocketAddress& node() const { return m_node; }
    bool isConnected() const { return m_channel != nullptr; }

    std::function<void()> onOpened;
    // Every connect failure, always reported on a later selector cycle (never inside the constructor).
    std::function<void()> onOpenFailed;
    std::function<void()> onClosed;
    std::function<void()> onTimeout;  // idle limit; onClosed follows
    // Dictionaries that are not the answer of a call.
    std::function<void(jx::core::Dictionary<jx::core::Binary>&)> onDictionary;
    std::function<void(jx::core::Binary&)> onData;
    // Queued bytes went to the system.
    std::function<void(int bytes)> onSent;

  protected:
    // After onOpenFailed or onClosed, once: the connection is gone and its descriptor given back.
    virtual void connectionEnded() {}
    DicRpc* rpc() { return m_rpc.get(); }
    jx::net::SocketEventSelector* selector() const { return m_selector; }

  private:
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
