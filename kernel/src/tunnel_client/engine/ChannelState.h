#pragma once

#include <cstdint>
#include <memory>

#include "jx/core/Binary.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/engine/CreditDebt.h"
#include "tunnel_client/engine/ReceiveWindow.h"

namespace tunnel {

class ChannelState;
class IChannelPort;

// What a channel needs of its tunnel; the tunnel core implements it. Declared here, beside its one user,
// so a channel never names the core that owns it.
class IChannelHost {
  public:
    // Stamps, keeps and hands out a channel's message; false when the tunnel refuses it, which notes that
    // a channel waits for room when waitsWhenRefused.
    virtual bool sendMessage(jx::core::Binary&& packet, bool waitsWhenRefused) = 0;
    // The number the next message gets: the salt of an enciphered payload.
    virtual uint32_t nextSendSequence() const = 0;
    // Read room against the kept copies' limit for the asking channel: at most wanted.
    virtual int64_t reserveRead(const ChannelState* asking, int64_t wanted) = 0;
    virtual void releaseRead(int64_t bytes) = 0;
    // A channel's credit is left but the tunnel had no room to read it into.
    virtual void noteBlocked() = 0;
    virtual void reportOverWindow(packet::Kind kind, uint16_t id, int64_t excess) = 0;
    virtual void reportDroppedDatagram(uint16_t id, int64_t excess, bool firstOfChannel) = 0;

  protected:
    ~IChannelHost() = default;
};

// One forwarded channel inside the tunnel core, TCP or UDP: where its open and close stand, its messages
// that wait for room in the tunnel (open, data, the sum of the grants, close, in that order), the window
// the node is held to, the debt of the credit lent at the start, and, for TCP, the credit granted but not
// yet given to the socket and the read step. Data payloads are enciphered when they are sent, with the
// number the packet gets as salt. Owned by its kind's ChannelRegistry; the host (the core) outlives it.
class ChannelState {
  public:
    // The channel as both ends see it.
    enum class Phase {
        Opening,    // open sent, no reply yet
        Connected,  // the node accepted the open
        AppEnded,   // TCP: the application ended its stream, the close went out; node data still written
        NodeEnded,  // the node closed; what is queued is written to the application
        Closed,     // the application's side is gone; only waiting messages are left
    };

    // What a channel reads before the node granted anything, owed until its grants pay it.
    static constexpr int kTcpInitialCredit = 8192;
    static constexpr int kUdpInitialCredit = 65536;
    // A TCP channel's socket is given at most one read step of its credit at a time: the first is small
    // (thousands of idle connections hold little of the kept copies' room) and doubles each time a read
    // uses all of it, up to kReadSize.
    static constexpr int kFirstReadStep = 4096;
    static constexpr int kReadSize = 65536;
    // Payload bytes per data message, however large the application's reads are.
    static constexpr int kMaxPiece = 8192;

    // The host is borrowed (null only for a channel that is never driven) and outlives the channel; so
    // do the tunnel's budget and history its window borrows (see ReceiveWindow).
    ChannelState(IChannelHost* host, packet::Kind kind, uint16_t id, IChannelPort* port,
                 std::unique_ptr<DataEncryptor> encryptor, int firstGrant, WindowBudget* budget,
                 WindowHistory* history = nullptr);
    ~ChannelState();
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    packet::Kind kind() const { return m_kind; }
    uint16_t id() const { return m_id; }
    // Null once the application's side is gone.
    IChannelPort* port() const { return m_port; }
    Phase phase() const;
    // The node accepted the open and has not closed; its data and grants are taken.
    bool isConnected() const { return m_node == Node::Connected && m_port; }
    // Messages wait for room in the tunnel, or granted credit waits for room to read into.
    bool isBlocked() const { return _messagesWait() || m_waitsForRoom; }
    int64_t debt() const { return m_debt.debt(); }
    // Granted (or lent) and not yet given to the socket; given to the socket and not yet read.
    int64_t credit() const { return m_credit; }
    int64_t socketCredit() const { return m_socketCredit; }
    int64_t readStep() const { return m_readStep; }
    int64_t droppedDatagrams() const { return m_droppedDatagrams; }
    const ReceiveWindow& receiveWindow() const { return m_window; }

  private:
    friend class ChannelRegistry;
    friend class TunnelCore;

    // The node's side of the channel.
    enum class Node {
        Opening,    // no open reply yet
        Connected,  // the open was accepted: the node's data and grants are taken
        Closed,     // the node closed
        Broken,     // the node refused the open or broke the channel's rules: the core ends the channel
    };
    // Where the open and close messages are.
    enum class Out {
        Fresh,             // no open asked for
        OpenWaits,         // the open waits for room, before everything else
        Open,              // the open has gone
        CloseWaits,        // the close waits for room, after everything else
        OpenAndCloseWait,  // closed before the waiting open could go: both wait
        Closed,            // the close has gone
    };

    void open(uint16_t forwardPort, uint32_t now);
    void deliver(const packet::View& packet, uint32_t now);
    void fromApplication(const uint8_t* data, int length, uint32_t now);
    void wrote(int bytes, uint32_t now);
    void applicationEnded();
    // The application's side is gone. True when messages still wait (the channel is to be kept).
    bool finish(bool tellNode);
    // Sends what waits; then lets the socket read again. True when nothing waits any more.
    bool resume();
    // TCP: of a reservation its socket has not read from since it was last given, all beyond a first
    // step is taken back through the port, and the read step goes back to the first. What was taken back.
    int64_t withdrawIdleRead();

    void _onData(const packet::View& packet, uint32_t now);
    void _take(const uint8_t* data, int length, uint32_t now);
    void _abort();
    void _credit(int64_t credit);
    void _feed();
    void _releaseRoom();

    void _queueOpen(uint16_t forwardPort);
    void _queueData(const uint8_t* bytes, int length);
    bool _queueDatagram(const uint8_t* bytes, int length);
    void _queueGrant(int32_t grant);
    void _queueClose();
    bool _flush();
    bool _messagesWait() const;
    bool _sendPiece(const uint8_t* bytes, int length);

    IChannelHost* m_host;  // not owned
    packet::Kind m_kind;
    uint16_t m_id;
    IChannelPort* m_port;  // not owned
    std::unique_ptr<DataEncryptor> m_encryptor;
    Node m_node = Node::Opening;
    ReceiveWindow m_window;  // what the node may send us
    CreditDebt m_debt;
    int64_t m_droppedDatagrams = 0;
    bool m_closeSent = false;  // TCP: the application ended its stream and the node was told

    int64_t m_credit = 0;           // granted (or lent) and not yet given to the socket
    int64_t m_socketCredit = 0;     // given to the socket and not yet read: reserved in the tunnel
    int64_t m_readStep = 0;         // the most the socket is given at a time
    bool m_waitsForRoom = false;    // credit is left but the tunnel had no room for it
    bool m_readSinceGiven = false;  // the socket read from its reservation since it was last given

    Out m_out = Out::Fresh;
    uint16_t m_forwardPort = 0;
    jx::core::Binary m_data;  // plain bytes not yet taken by the tunnel
    int64_t m_grant = 0;      // window grants not yet sent
};

}  // namespace tunnel
