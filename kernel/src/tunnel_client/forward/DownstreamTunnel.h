#pragma once

#include <cstdint>

#include "jx/core/Binary.h"
#include "jx/core/Timer.h"
#include "tunnel_client/client/IDownstream.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/BackupQueue.h"
#include "tunnel_client/forward/TrafficStat.h"

namespace tunnel {

class IUpstream;

// The client's end of a tunnel, which outlives the connections that carry it. It numbers every packet it
// sends and keeps a copy until the node acknowledges it, so that a new upstream (a connection to another
// node, after a re-attach) gets everything again; it delivers the node's packets strictly in order,
// dropping duplicates and gaps (the node re-sends after a re-attach); it acknowledges what it received
// every 500 ms and per 8 MiB; and it counts the tunnel dead after 30 s without any packet from the node.
//
// A kept packet goes to the upstream only while the upstream holds less than kUpstreamQueueLimit unsent:
// the rest waits among the kept copies and follows as the connection drains, so a node that stops
// reading costs at most the kept copies' limit plus that much. A node that acknowledges what was never
// sent is faulty (receive() says so); one whose acknowledgements stop advancing for kStallMs while kept
// packets wait is stalled (isStalled()): alive, but not taking the tunnel's data.
//
// closed -> open() -> alive -> (30 s silence) dead -> reset() -> closed. Selector thread only.
class DownstreamTunnel : public IDownstream {
  public:
    static constexpr int kAliveMs = 30000;
    static constexpr int kAckIntervalMs = 500;
    // An acknowledgement due within this long goes out on the wake-up a node's packet brings, so an
    // idle tunnel wakes for the node's packets only; the interval only ever gets shorter.
    static constexpr int kEarlyAckMs = 250;
    // A node's packet this soon after our timer's acknowledgement brings the next one forward to it.
    static constexpr int kRephaseAckMs = 50;
    static constexpr int64_t kAckBytes = 8388608;             // 8 MiB
    static constexpr int64_t kUpstreamQueueLimit = 16777216;  // 16 MiB
    // Ten times the 500 ms of a node's acknowledgements and beyond the 4 s silence limit: a node that
    // receives anything at all advances its number well within it.
    static constexpr int kStallMs = 10000;

    DownstreamTunnel();
    ~DownstreamTunnel() override;
    DownstreamTunnel(const DownstreamTunnel&) = delete;
    DownstreamTunnel& operator=(const DownstreamTunnel&) = delete;

    // False when already open. The first tick acknowledges at once.
    bool open();
    // Both sequence numbers back to 0, backups dropped, closed. Subclasses also end what runs on the
    // tunnel.
    virtual void reset();
    bool isOpen() const { return m_state != State::Closed; }
    bool isAlive() const { return m_state == State::Alive; }

    // Stamps the next sequence number into bytes 2..5 of the caller's buffer, keeps a copy and hands it to
    // the upstream (if any). Refused (false, nothing sent, number not used) when the tunnel is not alive,
    // the packet has 5 bytes or fewer, or 64 MiB are kept unacknowledged.
    bool send(jx::core::Binary& packet);
    // The same, taking the packet over: its bytes become the kept copy, nothing is copied. A refused
    // packet is left to the caller as it was.
    bool send(jx::core::Binary&& packet);
    // Every tunnel-data body from the upstream. False for an acknowledgement of a number never sent,
    // which releases nothing.
    bool receive(const jx::core::Binary& packet) override;
    // The upstream gave queued bytes to the system: kept packets that wait for it follow.
    void upstreamDrained() override;
    // Re-sends every kept packet, oldest first, unchanged, to a new upstream (before setUpstream), as far
    // as its queue limit allows; the rest follows as it drains.
    void sendBackups(IUpstream* upstream);
    // Borrowed; null while no node is bound. A new upstream has kStallMs of its own to advance.
    void setUpstream(IUpstream* upstream);
    IUpstream* upstream() const { return m_upstream; }
    // When its deadline (nextDeadline) comes, and after other work of the loop.
    void tick();
    // Milliseconds until tick() has work: the acknowledgement, the alive limit, a statistics window, the
    // stall limit while kept packets wait. None while not alive.
    virtual int nextDeadline() const;
    // Alive and bound, kept packets wait, and no acknowledgement released any for kStallMs.
    bool isStalled() const;

    // The number the next sent packet will carry (the salt of an encrypted payload).
    uint32_t nextSendSequence() const { return m_sendSeq; }
    uint32_t nextReceiveSequence() const { return m_recvSeq; }
    const BackupQueue& backups() const { return m_backups; }
    const TrafficStatGroup& trafficStats() const { return m_stats; }

  protected:
    // One in-order packet from the node (acknowledgements excluded), read once.
    virtual void onPacket(const packet::View& packet) = 0;
    // An acknowledgement freed room in the backup queue: senders that were refused may go on.
    virtual void onBackupsReleased() {}
    // The node acknowledged a number never sent; receive() returns false.
    virtual void onAckOfUnsent(uint32_t /*ack*/) {}
    // Once per tick while alive.
    virtual void onTick() {}

  private:
    enum class State {
        Closed,  // before open() and after reset(): no sequence numbers, no backups
        Alive,   // open, and a packet came from the node within kAliveMs
        Dead,    // open, but silent for kAliveMs: refuses everything until the bind service resets it
    };

    void _sendKept(int length, bool wasEmpty);
    // Hands kept packets not yet handed over to the upstream, oldest first, while its queue has room.
    void _handOut(IUpstream* upstream);
    void _acknowledge();

    State m_state = State::Closed;
    BackupQueue m_backups;
    jx::core::Timer m_aliveTimer;     // restarted by every packet from the node while alive
    jx::core::Timer m_ackTimer;       // interval 0 when closed
    uint32_t m_recvSeq = 0;           // next expected from the node
    uint32_t m_sendSeq = 0;           // next to stamp
    uint32_t m_handSeq = 0;           // next kept packet to hand to the upstream; m_sendSeq when none waits
    bool m_handing = false;           // inside _handOut: a drain it causes does not start another
    jx::core::Timer m_progressTimer;  // restarted whenever kept packets start to wait or are released
    int64_t m_receivedSinceAck = 0;
    bool m_ackOnPacket = false;       // the due acknowledgement was brought forward by a node's packet
    bool m_lastAckByTimer = false;    // the last one went when its timer fell due
    IUpstream* m_upstream = nullptr;  // not owned
    TrafficStatGroup m_stats;
};

}  // namespace tunnel
