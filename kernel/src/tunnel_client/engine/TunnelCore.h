#pragma once

#include <cstdint>
#include <memory>

#include "jx/core/Binary.h"
#include "jx/core/String.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/engine/BackupQueue.h"
#include "tunnel_client/engine/ChannelRegistry.h"
#include "tunnel_client/engine/ReceiveWindow.h"
#include "tunnel_client/engine/TrafficStat.h"

namespace tunnel {

class IChannelPort;
class IUpstream;

// Where the core reports a node's faults, in the log's own lines.
class ITunnelReport {
  public:
    virtual void warn(const jx::core::String& line) = 0;
    virtual ~ITunnelReport() = default;
};

// The client's end of one tunnel without sockets or clocks: every rule of the tunnel protocol, driven by
// its entry points and a millisecond tick passed in (`now`, the tick of jx::core::Timer::now()).
//
// Tunnel: numbers every packet it sends and keeps a copy until the node acknowledges it, so a new
// upstream gets everything again; hands kept packets to the upstream only while it holds less than
// kUpstreamQueueLimit unsent; delivers the node's packets strictly in order, dropping duplicates and
// gaps; acknowledges every kAckIntervalMs and per kAckBytes; counts the tunnel dead after kAliveMs of
// silence. Stalled: bound, kept packets wait, and for kStallMs nothing showed the node at work, which is
// an acknowledgement releasing kept packets, a new upstream, the first packet starting to wait, and, on
// an upstream that has not yet carried any acknowledgement, each of the node's packets in order (a node
// sends its acknowledgements behind what it sends again after a re-attach, which may take longer than
// kStallMs on a slow path). So once any acknowledgement came, only releases count; a node that sends
// nothing in order and releases nothing is stalled after kStallMs.
//
// Channels: one table per channel kind (TCP, UDP); ids are drawn there and a packet goes to exactly one
// channel. Each channel's messages go out in order (open, data, grants, close) and wait inside while the
// tunnel refuses packets; a closed channel whose messages still wait keeps its id until they are sent.
// What the channels read from their applications is bounded by the node's grants (after the credit
// lent at the start) and by the room the kept copies have left; a channel that finds too little room
// takes back all but a first read step of the allowances of sockets that read nothing since theirs was
// last given. What the node may send them is bounded by their receive windows: a new channel starts at
// the window the tunnel's channels lately used in time (WindowHistory), its part above the first grant
// taken from the tunnel's WindowBudget, so applications that stop reading make the client hold at most
// one first grant per channel plus the budget's limit.
//
// closed -> open() -> alive -> (kAliveMs silence) dead -> reset() -> closed. One thread.
class TunnelCore : private IChannelHost {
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
    // Ten times the 500 ms of a node's acknowledgements and beyond the 4 s silence limit.
    static constexpr int kStallMs = 10000;
    static constexpr int kTcpInitialCredit = ChannelState::kTcpInitialCredit;
    static constexpr int kUdpInitialCredit = ChannelState::kUdpInitialCredit;
    static constexpr int kFirstReadStep = ChannelState::kFirstReadStep;
    static constexpr int kReadSize = ChannelState::kReadSize;
    static constexpr int kMaxPiece = ChannelState::kMaxPiece;
    // What is still written or read on one side after the other ended its stream.
    static constexpr int kLingerMs = 2000;

    // An empty key text sends payloads in clear. firstGrant: the window each channel grants the node at
    // its start. backupLimit: the kept copies' byte limit.
    explicit TunnelCore(const jx::core::String& keyText = jx::core::String(), int firstGrant = kReceiveWindow,
                        int64_t backupLimit = BackupQueue::kDefaultLimit);
    ~TunnelCore();
    TunnelCore(const TunnelCore&) = delete;
    TunnelCore& operator=(const TunnelCore&) = delete;

    // ---- the tunnel

    // False when already open. The first tick acknowledges at once.
    bool open(const jx::core::String& tunnelId, uint32_t now);
    // Aborts every channel's port (no message to the node), drops every kept and waiting message,
    // numbering back to 0, closed.
    void reset();
    bool isOpen() const;
    bool isAlive() const;
    // Open and bound to a node: datagrams go out now or not at all.
    bool isReady() const { return isOpen() && m_upstream != nullptr; }
    // New channels are taken while the tunnel lives, bound or not.
    bool takesConnections() const { return isAlive(); }
    const jx::core::String& tunnelId() const { return m_tunnelId; }

    // A tunnel-data body from the upstream. False for an acknowledgement of a number never sent (the
    // connection that carried it is to be left as a dead node's).
    bool receive(const jx::core::Binary& packet, uint32_t now);
    // The upstream gave queued bytes to the system: kept packets that wait for it follow.
    void upstreamDrained();
    // Re-sends every kept packet, oldest first, to a new upstream (before setUpstream), as far as its
    // queue limit allows; the rest follows as it drains.
    void sendBackups(IUpstream* upstream, uint32_t now);
    // Borrowed; null while no node is bound. A new upstream has kStallMs of its own to advance.
    void setUpstream(IUpstream* upstream, uint32_t now);
    IUpstream* upstream() const { return m_upstream; }
    // Alive and bound, kept packets wait, and the node showed no progress for kStallMs (see above).
    bool isStalled(uint32_t now) const;

    // Does what is due at now: the death rule, the acknowledgement, the statistics windows, kept packets
    // the upstream held back, channels waiting for room.
    void tick(uint32_t now);
    // Milliseconds from now until tick() next has something to do (0: due now); -1 when nothing is
    // scheduled (closed). Exact: a caller that ticks only at these times misses nothing.
    int32_t msUntilNextTick(uint32_t now) const;
    // The same as a tick: now + msUntilNextTick(now) (now itself when nothing is scheduled).
    uint32_t nextDeadline(uint32_t now) const;

    // Stamps the next number into bytes 2..5 of the caller's packet, keeps a copy and hands it to the
    // upstream. Refused (false, nothing sent, number not used) when the tunnel is not alive, the packet has
    // 5 bytes or fewer, or the kept copies are full. The channels' messages take this road too.
    bool send(jx::core::Binary& packet);

    // ---- channels (kind packet::kTcp or packet::kUdp)

    // The window channels opened from now on grant the node at their start.
    void setFirstGrant(int bytes) { m_firstGrant = bytes; }
    int firstGrant() const { return m_firstGrant; }

    // A new channel for an application accepted on the forward's port: draws an id, sends the open and the
    // first grant, lends the initial credit (the port is given its first read allowance before this
    // returns). 0 when the tunnel takes no channels or every id of the kind is taken. The port is borrowed
    // until the channel is closed or aborted.
    uint16_t openChannel(packet::Kind kind, uint16_t forwardPort, IChannelPort* port, uint32_t now);
    // Bytes the application's socket read (TCP, within its allowance) or one datagram (UDP: sent whole or
    // dropped, its bytes allowed again when dropped). Nothing for an id that is not this port's.
    void applicationData(packet::Kind kind, uint16_t id, const IChannelPort* port, const uint8_t* data,
                         int length, uint32_t now);
    // Bytes of node data the application took (or a datagram that could not be queued): grants the node
    // more when that is due. Safe to call from IChannelPort::write().
    void applicationWrote(packet::Kind kind, uint16_t id, const IChannelPort* port, int bytes, uint32_t now);
    // TCP: the application ended its stream. The node hears the close at once; its data sent before it
    // saw the close is still written to the application. Nothing more is read.
    void applicationEnded(uint16_t id, const IChannelPort* port, uint32_t now);
    // The application's side is gone (closed, reset, idle): the close goes to the node unless it was sent
    // or the node closed first; the port is forgotten; the id stays taken while messages wait for room.
    void channelClosed(packet::Kind kind, uint16_t id, const IChannelPort* port, uint32_t now);

    // The live channel with this id, or null.
    const ChannelState* channel(packet::Kind kind, uint16_t id) const;
    const ChannelRegistry& channels(packet::Kind kind) const;

    // ---- what the tunnel holds

    uint32_t nextSendSequence() const override { return m_sendSeq; }
    uint32_t nextReceiveSequence() const { return m_recvSeq; }
    const BackupQueue& backups() const { return m_backups; }
    const TrafficStatGroup& trafficStats() const { return m_stats; }
    // Read allowance the channels' sockets hold, reserved against the kept copies' room.
    int64_t readReserved() const { return m_readReserved; }
    // What the receive windows of all channels may grow by together.
    const WindowBudget& windowBudget() const { return m_windowBudget; }
    WindowBudget* windowBudget() { return &m_windowBudget; }
    // The window the tunnel's channels lately used in time: where new channels start (see WindowHistory).
    const WindowHistory& windowHistory() const { return m_windowHistory; }
    // Datagrams from the node dropped by UDP channels for lying beyond their windows.
    int64_t droppedDatagrams() const { return m_droppedDatagrams; }
    // Borrowed, outlives the core; null: faults are not reported.
    void setReport(ITunnelReport* report) { m_report = report; }

  private:
    enum class State { Closed, Alive, Dead };

    // A message of a channel, stamped, kept and handed out; false when the tunnel refuses it (not alive,
    // 5 bytes or fewer, or the kept copies full). A refused message that is to wait notes it.
    bool sendMessage(jx::core::Binary&& packet, bool waitsWhenRefused) override;
    void noteBlocked() override {
        m_blocked = true;
        m_roomWhenBlocked = _room();
    }
    // What the kept copies can still take, less the read room the channels' sockets hold.
    int64_t _room() const { return m_backups.limit() - m_backups.bytes() - m_readReserved; }
    // A waiting channel may go on: room was freed since it found none.
    bool _roomFreed() const { return m_blocked && _room() > m_roomWhenBlocked; }
    // Ends a channel: the close goes to the node unless it went, the port is forgotten (and told to
    // abort when abortPort), the id stays taken while messages wait.
    void _finish(ChannelRegistry& table, uint16_t id, bool abortPort);
    // A port's call while the core delivers to its channel: the channel ends once the delivery is over.
    void _deliverTo(ChannelRegistry& table, ChannelState* channel, const packet::View& packet, uint32_t now);
    void _handOut(IUpstream* upstream);
    void _bringAckForward(uint32_t now);
    void _acknowledge();
    void _onPacket(const packet::View& packet, uint32_t now);
    void _resumeBlocked();
    int64_t reserveRead(const ChannelState* asking, int64_t wanted) override;
    void releaseRead(int64_t bytes) override { m_readReserved -= bytes; }
    void reportOverWindow(packet::Kind kind, uint16_t id, int64_t excess) override;
    void reportDroppedDatagram(uint16_t id, int64_t excess, bool firstOfChannel) override;
    ChannelRegistry& _table(packet::Kind kind) { return kind == packet::kUdp ? m_udp : m_tcp; }

    jx::core::String m_keyText;
    int m_firstGrant;
    State m_state = State::Closed;
    jx::core::String m_tunnelId;
    BackupQueue m_backups;
    uint32_t m_lastTick = 0;        // the latest time an entry point was given
    uint32_t m_lastHeard = 0;       // the last packet from the node (or the open)
    uint32_t m_nextAck = 0;         // when the next periodic acknowledgement is due
    bool m_ackOnPacket = false;     // the due acknowledgement was brought forward by a node's packet
    bool m_lastAckByTimer = false;  // the last one went when its own time came
    uint32_t m_progressSince = 0;   // kept packets started to wait or were released, or the node's flow moved
    bool m_ackOnUpstream = false;   // this upstream carried an acknowledgement: only releases count now
    uint32_t m_recvSeq = 0;         // next expected from the node
    uint32_t m_sendSeq = 0;         // next to stamp
    uint32_t m_handSeq = 0;         // next kept packet to hand to the upstream; m_sendSeq when none waits
    bool m_handing = false;         // inside _handOut: a drain it causes does not start another
    int64_t m_receivedSinceAck = 0;
    IUpstream* m_upstream = nullptr;  // not owned
    TrafficStatGroup m_stats;
    WindowBudget m_windowBudget;    // before the tables: their channels give their growth back as they go
    WindowHistory m_windowHistory;  // what the path carried lately; forgotten when the tunnel is reset
    ChannelRegistry m_tcp;
    ChannelRegistry m_udp;
    bool m_blocked = false;                // a channel waits for room in the tunnel
    int64_t m_roomWhenBlocked = 0;         // the room there was when it last found too little
    ChannelState* m_delivering = nullptr;  // the channel a packet is being delivered to
    bool m_closedWhileDelivering = false;  // its port closed meanwhile
    int64_t m_readReserved = 0;
    int64_t m_droppedDatagrams = 0;
    ITunnelReport* m_report = nullptr;  // not owned
};

}  // namespace tunnel
