#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/Cipher.h"
#include "node/EventLoop.h"
#include "node/GrantTuner.h"
#include "node/NodeConfig.h"
#include "node/Wire.h"

namespace testbed {

class Session;
class TargetChannel;
class UdpTargetChannel;

// Leaves bytes uninitialised where a vector would zero them: a data frame's payload is read straight
// into its storage, so zeroing it first is wasted work on every message.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A whole frame, size header included, as it goes to the client.
using FrameBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;
using FramePtr = std::shared_ptr<const FrameBytes>;

inline std::shared_ptr<FrameBytes> frameOf(const Bytes& frame) {
    return std::make_shared<FrameBytes>(frame.begin(), frame.end());
}

// One tunnel as every node of the testbed sees it: owner (client token and target), both sequence
// counters, the packets sent but not yet acknowledged, and the TCP and UDP channels to the targets (each
// kind numbers its channels on its own). It
// survives the control connection that carries it; a re-attach on any node continues it. Owned by the
// Registry; the bound Session is borrowed (it detaches itself before it goes). Loop thread only.
class Tunnel {
  public:
    Tunnel(EventLoop* loop, const EdgeNodeConfig* config, NodeStats* stats, std::string id, std::string token,
           int64_t targetId, int64_t now);
    ~Tunnel();

    const std::string& id() const { return m_id; }
    const std::string& token() const { return m_token; }
    int64_t targetId() const { return m_targetId; }

    // Binds a control connection and re-sends every unacknowledged packet on it, oldest first.
    void attach(Session* session);
    void detach(Session* session, int64_t now);
    Session* session() const { return m_session; }
    int64_t unboundSince() const { return m_unboundSince; }

    // One tunnel-data body from the client.
    void receive(const uint8_t* p, size_t n);
    // Numbers the packet of a whole data frame (header and prefix included), keeps it until
    // acknowledged and sends it when a connection is bound.
    void send(std::shared_ptr<FrameBytes> frame);
    void sendPacket(const Bytes& packet);
    // False while the bound connection holds too much not yet sent: channels then leave their targets
    // unread, and resumeReading() lets them go on.
    bool canSend() const;
    // The bound connection's node has the Overgrant fault on.
    bool overgrants() const;
    void resumeReading();

    void tick(int64_t now);

    // A channel holds client bytes for its target, or new credit to read its target with; flushTargets()
    // writes and reads them.
    void markDirty(uint16_t channel);
    // After every batch of received frames: one write (and one read) per channel instead of one per
    // message.
    void flushTargets();

    // Called by a channel that has ended; it is destroyed at the end of the loop cycle.
    void channelFinished(uint16_t id);
    void udpChannelFinished(uint16_t id);
    const EdgeNodeConfig* config() const { return m_config; }
    const PayloadCipher& cipher() const { return m_cipher; }
    // The number send() stamps next: the salt of an enciphered payload.
    uint32_t nextSendSeq() const { return m_sendSeq; }
    size_t backupCount() const { return m_backups.size(); }
    // What the windows of this tunnel's channels may grow by together.
    GrantBudget* grantBudget() { return &m_grantBudget; }
    // The window this tunnel's channels lately used in time: where new channels start.
    GrantHistory* grantHistory() { return &m_grantHistory; }
    NodeStats* stats() const { return m_stats; }

  private:
    void _release(uint32_t ack);
    void _sendAck(uint32_t seq);
    void _onTcpPacket(const Packet& packet);
    void _onUdpPacket(const Packet& packet);
    void _open(uint16_t channel, uint16_t localPort);
    void _openUdp(uint16_t channel, uint16_t localPort);
    // The payload of a data message from the client, deciphered when the tunnel has a key (into m_plain,
    // valid until the next call). A malformed message is ignored; one that does not decipher ends its
    // channel.
    enum class Payload { Valid, Malformed, Undecipherable };
    Payload _payloadOf(const Packet& packet, const uint8_t*& p, size_t& n);

    EventLoop* m_loop;
    const EdgeNodeConfig* m_config;
    NodeStats* m_stats;  // not owned
    std::string m_id;
    std::string m_token;
    int64_t m_targetId;
    PayloadCipher m_cipher;
    Session* m_session = nullptr;  // not owned
    int64_t m_unboundSince;
    uint32_t m_sendSeq = 0;
    uint32_t m_recvNext = 0;
    uint64_t m_receivedSinceAck = 0;
    int64_t m_nextAck;
    std::deque<FramePtr> m_backups;  // oldest first
    GrantBudget m_grantBudget;       // before the channels, which give their growth back as they go
    GrantHistory m_grantHistory;
    std::map<uint16_t, std::unique_ptr<TargetChannel>> m_channels;
    std::map<uint16_t, std::unique_ptr<UdpTargetChannel>> m_udpChannels;
    std::vector<uint16_t> m_dirty;
    Bytes m_plain;  // scratch for deciphered payloads
};

}  // namespace testbed
