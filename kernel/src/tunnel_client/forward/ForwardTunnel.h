#pragma once

#include <memory>

#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "tunnel_client/forward/DownstreamTunnel.h"
#include "tunnel_client/forward/ReceiveWindow.h"

namespace jx::net {
class SocketEventSelector;
}
namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

class TcpForwardManager;
class UdpForward;

// The UDP forwards of a tunnel, as the tunnel and its client see them.
class IUdpForwardManager {
  public:
    virtual ~IUdpForwardManager() = default;
    // A new forward bound on the port (0: a free one); null when this manager already forwards the
    // port or the socket cannot be bound.
    virtual UdpForward* add(int port) = 0;
    // A channel-kind-3 packet from the node.
    virtual void deliver(const packet::View& packet) = 0;
    // Ends every UDP channel without telling the node.
    virtual void closeAll() = 0;
    // The tunnel has room again: flush what channels hold back.
    virtual void resumeBlocked() = 0;
};

// The downstream tunnel of one tunnel client with the local forwards that use it: routes every in-order
// packet from the node to the TCP forwards (kind 2) or the UDP forwards (kind 3). Owns both managers.
// When the tunnel is gone for good (reset, or destruction) every forwarded connection is closed
// abortively, so an application never mistakes a cut stream for a complete one, and every UDP channel
// ends without a message to the node. Selector thread only.
class ForwardTunnel : public DownstreamTunnel {
  public:
    // The selector is borrowed by the forwards and outlives the tunnel. An empty key text sends payloads in
    // clear.
    ForwardTunnel(jx::net::SocketEventSelector* selector, jx::net::IpAddress clientAddress,
                  const jx::core::String& keyText);
    ~ForwardTunnel() override;

    // False when already open.
    bool open(const jx::core::String& tunnelId);
    // Closes every forwarded connection abortively and ends every UDP channel (no message to the node),
    // resets the tunnel and forgets the tunnel id. The forwards keep listening.
    void reset() override;
    const jx::core::String& tunnelId() const { return m_tunnelId; }
    // Open and bound to a node: UDP datagrams go out now or not at all.
    bool isReady() const { return isOpen() && upstream() != nullptr; }
    // A new TCP connection is taken while the tunnel lives, bound or not: between two node connections
    // its open waits among the unacknowledged packets and goes out with them on the next bind, as the
    // data of the connections already open does.
    bool takesConnections() const { return isOpen() && isAlive(); }

    TcpForwardManager* tcpForwardManager() const { return m_tcp.get(); }
    IUdpForwardManager* udpForwardManager() const { return m_udp.get(); }
    // Replaces the UdpForwardManager the tunnel starts with (tests install a fake).
    void setUdpForwardManager(std::unique_ptr<IUdpForwardManager> manager) { m_udp = std::move(manager); }

    // A channel's messages wait for room; they are flushed when acknowledgements free some.
    void noteBlocked() {
        m_blocked = true;
        m_usedWhenBlocked = backups().bytes() + m_readReserved;
    }

    // What the channels read from their applications is bounded by the room the kept copies have left,
    // whatever the node granted: a channel reserves a read before it lets its socket take it, so all
    // channels together never read more than the tunnel can keep. Returns at most `wanted`.
    int64_t reserveRead(int64_t wanted);
    // Reserved bytes that were read (and are now kept) or will not be read.
    void releaseRead(int64_t bytes) { m_readReserved -= bytes; }
    int64_t readReserved() const { return m_readReserved; }

    // What the receive windows of all channels of this tunnel may grow by together.
    WindowBudget* windowBudget() { return &m_windowBudget; }
    // Where channels report a node's faults (borrowed, outlives the tunnel; null: nowhere).
    void setLog(jx::util::ILogRecorder* log) { m_log = log; }
    // A channel the node sent excess bytes beyond its grants; the channel ends itself.
    void reportOverWindow(packet::Kind kind, uint16_t channelId, int64_t excess);
    // A UDP channel dropped a datagram of the node's that reached excess bytes beyond its grants; the
    // channel goes on. Counted; logged for the first drop of each channel only, as a node that overshoots
    // does so once per window.
    void reportDroppedDatagram(uint16_t channelId, int64_t excess, bool firstOfChannel);
    // Datagrams from the node dropped by this tunnel's UDP channels for lying beyond their windows.
    int64_t droppedDatagrams() const { return m_droppedDatagrams; }
    // Also at once while blocked channels could be resumed.
    int nextDeadline() const override;

  protected:
    void onPacket(const packet::View& packet) override;
    void onBackupsReleased() override;
    void onAckOfUnsent(uint32_t ack) override;
    void onTick() override;

  private:
    WindowBudget m_windowBudget;  // before the forwards: their channels give their growth back as they go
    std::unique_ptr<TcpForwardManager> m_tcp;
    std::unique_ptr<IUdpForwardManager> m_udp;  // null only when a caller installed none
    jx::core::String m_tunnelId;
    bool m_blocked = false;
    int64_t m_readReserved = 0;               // read credit the channels' sockets hold
    int64_t m_usedWhenBlocked = 0;            // kept bytes and read credit when a channel found no room
    jx::util::ILogRecorder* m_log = nullptr;  // not owned
    int64_t m_droppedDatagrams = 0;
};

}  // namespace tunnel
