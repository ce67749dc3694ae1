#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jx/core/Binary.h"
#include "sim/SimConnection.h"
#include "sim/SimRandom.h"

namespace tunnel::sim {

// What a run found broken; the first entry fails the seed.
class Violations {
  public:
    void add(uint32_t now, std::string what) {
        if (m_list.size() < 8)
            m_list.push_back("t=" + std::to_string(now) + " " + std::move(what));
    }
    bool any() const { return !m_list.empty(); }
    const std::vector<std::string>& list() const { return m_list; }

  private:
    std::vector<std::string> m_list;
};

// Breaks one rule on purpose in the node model or in the wrappers around the client core, to show
// that the run's checks catch it.
enum class PlantedFault {
    None,
    DeliverDuplicate,    // a data write to an application is repeated once
    ForgetResend,        // one kept copy is left out when the client re-sends on a new connection
    GrantPastWindow,     // a window grant of the client is raised beyond what the window allows
    ReuseLiveId,         // an open names the id of a channel that is still live
    DropByteOnReattach,  // the node re-sends a kept data packet one byte short after a re-attach
};

struct NodeConfig {
    int64_t ackBytes = 65536;       // an acknowledgement per so many bytes received in order
    int32_t tcpFirstGrant = 65536;  // the first window the node grants a channel after its open reply
    int32_t udpFirstGrant = 131072;
    int64_t grantStep = 16384;   // later grants return what the target took, in steps of this
    int refuseOpenPerMille = 0;  // opens answered with a refusal
    int ackFaultPerMille = 0;    // acknowledgements sent twice, or followed by an older one
    bool echo = true;            // TCP channels send back what arrived (else they generate their own)
};

// The node's half of one tunnel, written from the protocol alone: it numbers what it sends from 0 and
// continues across re-attaches, keeps every packet until the client acknowledges it and re-sends the
// kept ones on every new connection, delivers the client's packets in order (a gap on one connection is
// a fault of the client: a connection loses nothing), acknowledges the last in-order number every 500
// ms and per so many bytes, answers opens, and runs each channel's target within the client's grants.
// It checks the client's side of every rule it can see: numbering, acknowledgements, ids, windows
// and every byte of every stream.
class NodeModel {
  public:
    static constexpr int kAckIntervalMs = 500;
    static constexpr int32_t kTcpLent = 8192;  // what a client channel may send before any grant
    static constexpr int32_t kUdpLent = 65536;

    struct Channel {
        uint8_t kind = 0;
        uint16_t id = 0;
        uint64_t key = 0;  // names the stream contents both ways
        bool refused = false;
        bool nodeClosed = false;      // the node sent its close
        int64_t fromClient = 0;       // payload bytes (TCP) or datagrams (UDP) received
        int64_t fromClientBytes = 0;  // payload bytes received, for the window check
        int64_t grantedByNode = 0;    // everything the node granted the client
        int64_t targetTook = 0;       // what the target consumed of fromClientBytes
        int64_t toClient = 0;         // TCP: payload bytes sent; UDP: datagrams sent
        int64_t toClientBytes = 0;    // payload bytes sent, held against the client's grants
        int64_t grantedByClient = 0;  // the client's window grants
        int64_t toGenerate = 0;       // bytes a generating target still sends
        int64_t lastDatagram = -1;    // UDP: the last datagram index from the client
    };

    NodeModel(SimRandom* random, const NodeConfig& config, PlantedFault fault, Violations* violations);

    // A new connection carries the tunnel: every kept packet goes again, oldest first.
    void attach(SimPipe* toClient, uint32_t now);
    void detach() { m_out = nullptr; }
    bool isAttached() const { return m_out != nullptr; }

    void receive(const jx::core::Binary& packet, uint32_t now);
    // Acknowledgements due; returns the time of the next one.
    void tick(uint32_t now);
    uint32_t nextDeadline() const { return m_nextAck; }

    // The target of a channel (by its place in channels()) does a step of work: takes what arrived
    // (granting it again), sends what it has within the client's grants.
    void targetStep(uint64_t serial, uint32_t now);
    // The node closes a channel from its side (the target ended).
    void closeChannel(uint64_t serial, uint32_t now);
    // Stops making data: channels stay, generated streams end where they are.
    void quiesce() { m_quiet = true; }

    // Live channels (opened, the client's close not yet arrived), in the order their opens arrived (so
    // that no choice depends on the ids the client drew).
    const std::map<uint64_t, Channel>& channels() const { return m_channels; }
    // The live channel whose streams have this key, or null.
    const Channel* channel(uint64_t key) const {
        const auto it = m_byKey.find(key);
        return it == m_byKey.end() ? nullptr : &m_channels.at(it->second);
    }
    uint32_t nextReceive() const { return m_recvNext; }
    uint32_t nextSend() const { return m_sendNext; }
    int keptCount() const { return static_cast<int>(m_kept.size()); }
    // Whether the node refused the open of the channel with this key.
    bool refused(uint64_t key) const { return m_refused.count(key) != 0; }
    // Whether the node has anything of its channels' data left to send within the client's grants.
    bool hasWork() const;

  private:
    struct Kept {
        uint32_t seq;
        jx::core::Binary packet;
    };

    void _send(jx::core::Binary packet);
    void _sendAck(uint32_t now);
    void _onChannelPacket(const uint8_t* p, int length, uint32_t now);
    Channel* _find(uint8_t kind, uint16_t id);

    SimRandom* m_random;
    NodeConfig m_config;
    PlantedFault m_fault;
    Violations* m_violations;
    SimPipe* m_out = nullptr;  // not owned; null between connections

    uint32_t m_sendNext = 0;
    uint32_t m_recvNext = 0;
    uint32_t m_lastAckSent = 0xFFFFFFFFu;
    bool m_acksSent = false;
    std::deque<Kept> m_kept;
    int64_t m_sinceAck = 0;
    uint32_t m_nextAck = 0;
    bool m_gapSeen = false;  // the current connection lost a packet: later ones are dropped too
    bool m_quiet = false;

    uint64_t m_nextSerial = 1;
    std::map<uint64_t, Channel> m_channels;                  // by serial
    std::map<uint64_t, uint64_t> m_byKey;                    // stream key -> serial
    std::map<std::pair<uint8_t, uint16_t>, uint64_t> m_ids;  // live (kind, id) -> serial
    std::set<uint64_t> m_refused;
    std::map<std::pair<uint8_t, uint16_t>, int> m_generation;

  public:
    // The key a stream of channel (kind, id) gets on its n-th open: both ends count opens per id.
    static uint64_t streamKey(uint8_t kind, uint16_t id, int generation) {
        return (uint64_t{kind} << 48) | (uint64_t{id} << 24) | static_cast<uint64_t>(generation);
    }
};

}  // namespace tunnel::sim
