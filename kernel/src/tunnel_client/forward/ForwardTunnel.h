#pragma once

#include <memory>

#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "tunnel_client/client/IDownstream.h"
#include "tunnel_client/engine/TunnelCore.h"

namespace jx::net {
class SocketEventSelector;
}
namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

class IUdpForwardManager;
class TcpForwardManager;

// One tunnel of a tunnel client with the local forwards that use it: the tunnel core, which keeps every
// rule of the tunnel and its channels, the TCP and UDP forwards whose sockets are the core's channel
// ports, and the node connection's side (an IDownstream; the connection is the core's IUpstream). The
// time the core needs is the selector thread's tick, jx::core::Timer::now(). When the tunnel is gone for
// good (reset, or destruction) every forwarded connection is closed abortively, so an application never
// mistakes a cut stream for a complete one, and every UDP channel ends without a message to the node.
// Selector thread only.
class ForwardTunnel : public IDownstream, private ITunnelReport {
  public:
    static constexpr int kAliveMs = TunnelCore::kAliveMs;
    static constexpr int kStallMs = TunnelCore::kStallMs;
    static constexpr int64_t kUpstreamQueueLimit = TunnelCore::kUpstreamQueueLimit;

    // The selector is borrowed by the forwards and outlives the tunnel. An empty key text sends payloads in
    // clear.
    ForwardTunnel(jx::net::SocketEventSelector* selector, jx::net::IpAddress clientAddress,
                  const jx::core::String& keyText);
    ~ForwardTunnel() override;
    ForwardTunnel(const ForwardTunnel&) = delete;
    ForwardTunnel& operator=(const ForwardTunnel&) = delete;

    // False when already open. The first tick acknowledges at once.
    bool open(const jx::core::String& tunnelId);
    // Closes every forwarded connection abortively and ends every UDP channel (no message to the node),
    // resets the tunnel and forgets the tunnel id. The forwards keep listening.
    void reset();
    const jx::core::String& tunnelId() const { return m_core.tunnelId(); }
    bool isOpen() const { return m_core.isOpen(); }
    bool isAlive() const { return m_core.isAlive(); }
    // Open and bound to a node: UDP datagrams go out now or not at all.
    bool isReady() const { return m_core.isReady(); }
    // A new TCP connection is taken while the tunnel lives, bound or not: between two node connections
    // its open waits among the unacknowledged packets and goes out with them on the next bind.
    bool takesConnections() const { return m_core.takesConnections(); }

    // The node connection's side.
    bool receive(const jx::core::Binary& packet) override;
    void upstreamDrained() override { m_core.upstreamDrained(); }
    void sendBackups(IUpstream* upstream);
    void setUpstream(IUpstream* upstream);
    IUpstream* upstream() const { return m_core.upstream(); }
    // When nextDeadline() says, and after other work of the loop.
    void tick();
    // Milliseconds until the next tick has something to do; -1: nothing scheduled.
    int nextDeadline() const;
    bool isStalled() const;

    uint32_t nextSendSequence() const { return m_core.nextSendSequence(); }
    uint32_t nextReceiveSequence() const { return m_core.nextReceiveSequence(); }
    const BackupQueue& backups() const { return m_core.backups(); }
    const TrafficStatGroup& trafficStats() const { return m_core.trafficStats(); }
    WindowBudget* windowBudget() { return m_core.windowBudget(); }
    // A packet of the tunnel's own, numbered and kept (see TunnelCore::send).
    bool send(jx::core::Binary& packet) { return m_core.send(packet); }
    int64_t readReserved() const { return m_core.readReserved(); }
    // Datagrams from the node dropped by this tunnel's UDP channels for lying beyond their windows.
    int64_t droppedDatagrams() const { return m_core.droppedDatagrams(); }
    TunnelCore* core() { return &m_core; }
    const TunnelCore* core() const { return &m_core; }

    TcpForwardManager* tcpForwardManager() const { return m_tcp.get(); }
    IUdpForwardManager* udpForwardManager() const { return m_udp.get(); }
    // Replaces the UdpForwardManager the tunnel starts with (tests install a fake).
    void setUdpForwardManager(std::unique_ptr<IUdpForwardManager> manager);
    // Where a node's faults are reported (borrowed, outlives the tunnel; null: nowhere).
    void setLog(jx::util::ILogRecorder* log) { m_log = log; }

  private:
    void warn(const jx::core::String& line) override;

    TunnelCore m_core;  // before the forwards: their channels leave it as they are destroyed
    std::unique_ptr<TcpForwardManager> m_tcp;
    std::unique_ptr<IUdpForwardManager> m_udp;  // null only when a caller installed none
    jx::util::ILogRecorder* m_log = nullptr;    // not owned
};

}  // namespace tunnel
