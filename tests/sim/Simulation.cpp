#include "sim/Simulation.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "jx/core/Endian.h"
#include "sim/SimConnection.h"
#include "sim/SimRandom.h"
#include "tunnel_client/client/IUpstream.h"
#include "tunnel_client/engine/IChannelPort.h"
#include "tunnel_client/engine/TunnelCore.h"

namespace tunnel::sim {
namespace {

using jx::core::Binary;

constexpr packet::Kind kTcp = packet::kTcp;
constexpr packet::Kind kUdp = packet::kUdp;
constexpr uint64_t kGeneratedBit = uint64_t{1} << 63;
constexpr uint16_t kPorts[] = {8080, 8443, 5353};

// FNV-1a over what crossed the connection, so a replay is compared byte for byte.
void trace(uint64_t& digest, const Binary& packet) {
    for (int i = 0; i < packet.length(); ++i)
        digest = (digest ^ packet.data()[i]) * 0x100000001b3ull;
}

bool reached(uint32_t now, uint32_t when) {
    return static_cast<int32_t>(now - when) >= 0;
}
bool before(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

std::string channelName(packet::Kind kind, uint16_t id) {
    return std::string(kind == kTcp ? "tcp" : "udp") + " channel " + std::to_string(id);
}

class World;

// The core as the simulation owns it: final, so that deleting it is plainly not a base's deletion.
class Core final : public TunnelCore {
  public:
    using TunnelCore::TunnelCore;
};

// One application connection (TCP) or endpoint (UDP), in the socket glue's place. Every byte the core
// writes to it is checked against the node's stream at its offset as it arrives. What the core wrote
// waits here (held by the client) until the application's socket has room; the socket holds what the
// application has not read.
class AppChannel : public IChannelPort {
  public:
    enum class State {
        Open,     // the application sends and reads
        Ended,    // TCP: the application ended its stream and still reads
        Closed,   // the application's side is gone; the core has forgotten the port
        Aborted,  // the core reset it
    };
    enum class Reader { Normal, Slow, Stopped };

    AppChannel(World* world, packet::Kind kind, uint16_t port, uint64_t serial)
        : w(world), kind(kind), port(port), serial(serial) {}

    void write(const uint8_t* data, int length) override;
    void allowRead(int64_t bytes) override;
    int64_t withdrawRead(int64_t bytes) override;
    void end() override;
    void abort() override;
    int64_t unread() const override { return inSystem; }

    bool isLive() const { return id != 0 && (state == State::Open || state == State::Ended); }

    World* w;
    packet::Kind kind;
    uint16_t port;
    uint64_t serial;
    uint16_t id = 0;
    uint64_t key = 0;
    State state = State::Open;
    Reader reader = Reader::Normal;
    bool ended = false;  // the node's close reached the application

    int64_t toWrite = 0;     // TCP: bytes the application sends in all
    int64_t written = 0;     // TCP bytes or UDP datagrams sent
    int64_t credit = 0;      // what the core allows it to send
    int64_t delivered = 0;   // TCP bytes or UDP datagrams the core wrote
    int64_t lastIndex = -1;  // UDP: the last datagram index from the node
    int64_t held = 0;        // written by the core, not yet in the socket: held by the client
    int64_t inSystem = 0;    // in the socket, not read by the application
    int64_t took = 0;        // what the socket took in all (the core's consumption)
    int64_t sysLimit = 0;
    int64_t granted = 0;  // the channel's window grants on the wire (first sends only)

  private:
    void _take(const uint8_t* data, int length);
    bool _called(const char* what);
};

// The client's end of the current connection, as the core's upstream, with the planted faults that
// tamper with what the core sends.
class Upstream : public IUpstream {
  public:
    explicit Upstream(World* world) : w(world) {}
    void send(const Binary& packet) override;
    int64_t queuedBytes() const override { return pipe ? pipe->queued() : 0; }

    World* w;
    SimPipe* pipe = nullptr;   // not owned; null while unbound
    int64_t highestSent = -1;  // the highest number sent so far: lower ones are re-sends
    bool faultDone = false;
};

class World {
  public:
    World(uint64_t seed, PlantedFault fault);
    SimOutcome run();

    const NodeModel::Channel* nodeChannel(const AppChannel& a) const { return node->channel(a.key); }

    SimRandom rng;
    PlantedFault fault;
    Violations v;
    NodeConfig nodeConfig;
    std::unique_ptr<NodeModel> node;
    std::unique_ptr<Core> core;
    int32_t firstGrant = 0;
    Upstream upstream{this};
    std::unique_ptr<SimConnection> conn;
    // Live channels by serial (a deterministic order); those that are over move to m_over, kept to the
    // end so that a late call of the core on one is caught, not a use after free.
    std::map<uint64_t, std::unique_ptr<AppChannel>> apps;
    std::map<std::pair<int, uint16_t>, int> generations;
    uint32_t now = 0;
    bool duplicateDone = false;
    bool resetting = false;  // inside the core's reset: every port is told to abort
    SimOutcome out;

  private:
    void _connect();
    void _loseConnection();
    void _step(bool faults);
    void _sweep();
    void _resetTunnel();
    void _moveUp(int64_t n);
    void _moveDown(int64_t n);
    void _appWrite(AppChannel& a);
    void _appRead(AppChannel& a);
    void _appClose(AppChannel& a, bool faults);
    void _openChannel();
    void _advance(int64_t most);
    void _check();
    AppChannel* _pickApp();
    bool _settled() const;
    bool _starvedByReservations() const;
    bool _closedDown() const;
    int _channelCount() const;
    std::string _state() const;

    uint32_t m_start = 0;
    // The seed's profile.
    int64_t m_upLimit = 0;
    int64_t m_downLimit = 0;
    int m_maxChannels = 0;
    int m_cutPerMille = 0;
    int m_stallPerMille = 0;
    int m_udpPerMille = 0;
    int m_closePerMille = 0;
    int64_t m_runMs = 0;

    bool m_faults = true;
    bool m_spinning = false;
    bool m_stalled = false;
    uint32_t m_stallEnds = 0;
    uint32_t m_reconnectAt = 0;
    uint64_t m_nextSerial = 1;
    std::vector<uint8_t> m_scratch;
    std::vector<std::unique_ptr<AppChannel>> m_over;

    void _retire();
};

bool AppChannel::_called(const char* what) {
    if (state == State::Closed) {
        w->v.add(w->now,
                 std::string("core: ") + what + " on " + channelName(kind, id) + " after it was closed");
        return false;
    }
    return true;
}

void AppChannel::write(const uint8_t* data, int length) {
    if (!_called("write"))
        return;
    if (w->fault == PlantedFault::DeliverDuplicate && !w->duplicateDone && w->rng.chance(100)) {
        w->duplicateDone = true;
        _take(data, length);
    }
    _take(data, length);
}

void AppChannel::_take(const uint8_t* data, int length) {
    const std::string name = channelName(kind, id);
    if (state == State::Aborted || ended) {
        w->v.add(w->now, "app: " + name + " got data after its " + (ended ? "end" : "reset"));
        return;
    }
    const uint64_t streamKey = kind == kTcp && w->nodeConfig.echo ? key : key | kGeneratedBit;
    if (kind == kTcp) {
        for (int i = 0; i < length; ++i) {
            if (data[i] != streamByte(streamKey, delivered + i)) {
                w->v.add(w->now, "app: " + name + " byte " + std::to_string(delivered + i) + " is wrong");
                break;
            }
        }
        delivered += length;
    } else {
        if (length < 8) {
            w->v.add(w->now, "app: short datagram on " + name);
            return;
        }
        const int64_t index = static_cast<int64_t>(jx::core::readLE32(data)) |
                              (static_cast<int64_t>(jx::core::readLE32(data + 4)) << 32);
        if (index <= lastIndex)
            w->v.add(w->now, "app: datagram " + std::to_string(index) + " on " + name + " after " +
                                 std::to_string(lastIndex));
        lastIndex = index;
        for (int i = 8; i < length; ++i) {
            if (data[i] != streamByte(streamKey ^ static_cast<uint64_t>(index), i)) {
                w->v.add(w->now, "app: datagram " + std::to_string(index) + " on " + name + " is damaged");
                break;
            }
        }
        ++delivered;
    }
    held += length;
    w->out.bytes += length;
}

void AppChannel::allowRead(int64_t bytes) {
    if (!_called("allowRead"))
        return;
    if (bytes < 0)
        w->v.add(w->now, "core: " + channelName(kind, id) + " allowed a negative read");
    credit += bytes;
}

int64_t AppChannel::withdrawRead(int64_t bytes) {
    if (!_called("withdrawRead"))
        return 0;
    if (kind != kTcp)
        w->v.add(w->now, "core: " + channelName(kind, id) + " had a datagram allowance withdrawn");
    const int64_t taken = std::max<int64_t>(0, std::min(bytes, credit));
    credit -= taken;
    return taken;
}

void AppChannel::end() {
    if (!_called("end"))
        return;
    if (state == State::Aborted)
        w->v.add(w->now, "core: " + channelName(kind, id) + " ended after its reset");
    // The node's close follows its data in the tunnel: all of it has been written by now.
    const NodeModel::Channel* c = w->nodeChannel(*this);
    if (kind == kTcp && state == State::Open && c && c->nodeClosed && delivered != c->toClientBytes)
        w->v.add(w->now, "app: " + channelName(kind, id) + " ended after " + std::to_string(delivered) +
                             " bytes of " + std::to_string(c->toClientBytes));
    ended = true;
}

void AppChannel::abort() {
    if (!_called("abort") || state == State::Aborted)
        return;
    // The only causes a correct node gives: it refused the open, or the tunnel died and was reset.
    if (!w->node->refused(key) && !w->resetting)
        w->v.add(w->now, "core: " + channelName(kind, id) + " reset, though the node refused nothing");
    state = State::Aborted;
}

void Upstream::send(const Binary& packet) {
    if (!pipe) {
        w->v.add(w->now, "core: sent to an upstream it was told to leave");
        return;
    }
    trace(w->out.trace, packet);
    if (packet.length() < 8 || packet.data()[0] == packet::kAck) {
        pipe->sendPacket(packet);
        return;
    }
    const uint8_t kind = packet.data()[0];
    const uint8_t type = packet.data()[1];
    const int64_t seq = jx::core::readLE32(packet.data() + 2);
    const bool resent = highestSent >= 0 && seq <= highestSent;
    if (w->fault == PlantedFault::ForgetResend && resent && !faultDone && w->rng.chance(300)) {
        faultDone = true;
        return;
    }
    Binary tampered;
    const Binary* sent = &packet;
    if (w->fault == PlantedFault::GrantPastWindow && !resent && !faultDone && type == packet::kWindow &&
        kind == kTcp && w->rng.chance(200)) {
        faultDone = true;
        tampered = packet;
        const int32_t grant = static_cast<int32_t>(jx::core::readLE32(tampered.data() + 8));
        jx::core::writeLE32(tampered.data() + 8, static_cast<uint32_t>(grant + 65536));
        sent = &tampered;
    }
    if (w->fault == PlantedFault::ReuseLiveId && !resent && !faultDone && type == packet::kOpen) {
        const uint16_t id = jx::core::readLE16(packet.data() + 6);
        for (const auto& entry : w->node->channels()) {
            const NodeModel::Channel& c = entry.second;
            if (c.kind == kind && c.id != id) {
                faultDone = true;
                tampered = packet;
                jx::core::writeLE16(tampered.data() + 6, c.id);
                sent = &tampered;
                break;
            }
        }
    }
    if (!resent) {
        highestSent = seq;
        // What the channel granted on the wire, for the window check.
        if (type == packet::kWindow && sent->length() >= 12) {
            const uint16_t id = jx::core::readLE16(sent->data() + 6);
            for (auto& entry : w->apps) {
                AppChannel& a = *entry.second;
                if (a.kind == kind && a.id == id)
                    a.granted += static_cast<int32_t>(jx::core::readLE32(sent->data() + 8));
            }
        }
    }
    pipe->sendPacket(*sent);
}

World::World(uint64_t seed, PlantedFault fault) : rng(seed), fault(fault) {
    // Near the wrap of the 32-bit millisecond tick for one seed in four.
    m_start =
        rng.chance(250) ? 0u - static_cast<uint32_t>(rng.range(0, 60000)) : static_cast<uint32_t>(rng.next());
    now = m_start;
    m_upLimit = rng.range(64, 65536);
    m_downLimit = rng.range(64, 65536);
    m_maxChannels = static_cast<int>(rng.range(1, 8));
    m_cutPerMille = static_cast<int>(rng.range(1, 10));
    m_stallPerMille = static_cast<int>(rng.range(0, 3));
    m_udpPerMille = static_cast<int>(rng.range(0, 400));
    m_closePerMille = static_cast<int>(rng.range(0, 20));
    m_runMs = rng.range(1000, 15000);
    nodeConfig.ackBytes = rng.range(256, 262144);
    nodeConfig.tcpFirstGrant = static_cast<int32_t>(rng.range(1024, 262144));
    nodeConfig.udpFirstGrant = static_cast<int32_t>(rng.range(1024, 262144));
    nodeConfig.grantStep = rng.range(512, 32768);
    nodeConfig.refuseOpenPerMille = rng.chance(300) ? 150 : 0;
    nodeConfig.ackFaultPerMille = rng.chance(500) ? static_cast<int>(rng.range(50, 500)) : 0;
    nodeConfig.echo = rng.chance(600);
    node = std::make_unique<NodeModel>(&rng, nodeConfig, fault, &v);
    // The first window and the kept copies' limit: the product's, or small enough to be reached.
    firstGrant = rng.chance(500) ? kReceiveWindow : static_cast<int32_t>(rng.range(16384, 262144));
    const int64_t backupLimit = rng.chance(500) ? BackupQueue::kDefaultLimit : rng.range(32768, 1 << 20);
    core = std::make_unique<Core>(jx::core::String(), firstGrant, backupLimit);
}

void World::_connect() {
    conn = std::make_unique<SimConnection>(m_upLimit, m_downLimit);
    if (m_faults && rng.chance(m_cutPerMille * 60)) {
        SimPipe& side = rng.chance(500) ? conn->up : conn->down;
        side.cutAfter(rng.range(0, 200000));
    }
    ++out.attaches;
    node->attach(&conn->down, now);
    upstream.pipe = &conn->up;
    core->sendBackups(&upstream, now);
    core->setUpstream(&upstream, now);
}

void World::_loseConnection() {
    node->detach();
    core->setUpstream(nullptr, now);
    upstream.pipe = nullptr;
    conn.reset();
    m_reconnectAt = now + static_cast<uint32_t>(rng.range(0, 3000));
}

void World::_moveUp(int64_t n) {
    if (!conn)
        return;
    if (conn->up.push(n) > 0)
        core->upstreamDrained();
    if (m_stalled || !conn)
        return;
    std::vector<Binary> packets;
    conn->up.pull(rng.range(1, 65536), packets);
    for (const Binary& p : packets)
        node->receive(p, now);
}

void World::_moveDown(int64_t n) {
    if (!conn)
        return;
    conn->down.push(n);
    std::vector<Binary> packets;
    conn->down.pull(rng.range(1, 65536), packets);
    for (const Binary& p : packets) {
        trace(out.trace, p);
        if (!core->receive(p, now))
            v.add(now, "core: took a packet of the node's for a fault");
    }
}

void World::_appWrite(AppChannel& a) {
    if (a.state != AppChannel::State::Open || a.id == 0)
        return;
    if (a.kind == kTcp) {
        const int64_t n = std::min({a.credit, a.toWrite - a.written, int64_t{65536}});
        if (n <= 0)
            return;
        const int length = static_cast<int>(rng.range(1, n));
        m_scratch.resize(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i)
            m_scratch[static_cast<size_t>(i)] = streamByte(a.key, a.written + i);
        a.written += length;
        a.credit -= length;
        core->applicationData(a.kind, a.id, &a, m_scratch.data(), length, now);
    } else {
        const int length = static_cast<int>(rng.range(8, 1500));
        if (a.credit < length)
            return;  // beyond its credit a datagram is dropped; the application waits instead
        const int64_t index = a.written++;
        m_scratch.resize(static_cast<size_t>(length));
        jx::core::writeLE32(m_scratch.data(), static_cast<uint32_t>(index));
        jx::core::writeLE32(m_scratch.data() + 4, static_cast<uint32_t>(index >> 32));
        for (int i = 8; i < length; ++i)
            m_scratch[static_cast<size_t>(i)] = streamByte(a.key ^ static_cast<uint64_t>(index), i);
        a.credit -= length;
        core->applicationData(a.kind, a.id, &a, m_scratch.data(), length, now);
    }
}

void World::_appRead(AppChannel& a) {
    if (!a.isLive())
        return;
    const int64_t move = std::min(a.held, a.sysLimit - a.inSystem);
    if (move > 0) {
        a.held -= move;
        a.inSystem += move;
        a.took += move;
        core->applicationWrote(a.kind, a.id, &a, static_cast<int>(move), now);
    }
    if (a.reader == AppChannel::Reader::Stopped || a.inSystem == 0)
        return;
    const int64_t most =
        a.reader == AppChannel::Reader::Slow ? std::min<int64_t>(a.inSystem, 512) : a.inSystem;
    a.inSystem -= rng.range(1, most);
}

void World::_appClose(AppChannel& a, bool faults) {
    if (!a.isLive())
        return;
    if (a.kind == kUdp) {
        if (faults && rng.chance(m_closePerMille)) {
            a.state = AppChannel::State::Closed;
            core->channelClosed(a.kind, a.id, &a, now);
        }
        return;
    }
    // The socket glue closes once the node's end reached it and what was written got to the system.
    if (a.ended && a.held == 0 && rng.chance(300)) {
        a.state = AppChannel::State::Closed;
        core->channelClosed(a.kind, a.id, &a, now);
        return;
    }
    if (a.state == AppChannel::State::Ended) {
        if (rng.chance(faults ? 20 : 100)) {
            a.state = AppChannel::State::Closed;
            core->channelClosed(a.kind, a.id, &a, now);
        }
        return;
    }
    // The application ends its stream when it sent everything and has the node's end (or, echoed, its
    // own last byte back); at any moment when it gives up; or it closes at once.
    const bool done = a.written == a.toWrite && (a.ended || (nodeConfig.echo && a.delivered == a.written));
    if (!done && !(faults && rng.chance(m_closePerMille)))
        return;
    if (done && a.ended) {
        const NodeModel::Channel* c = nodeChannel(a);
        if (c && !c->refused && a.delivered != c->toClientBytes)
            v.add(now, "app: " + channelName(a.kind, a.id) + " got " + std::to_string(a.delivered) +
                           " bytes of " + std::to_string(c->toClientBytes) + " before the end");
    }
    if (rng.chance(700)) {
        a.state = AppChannel::State::Ended;
        core->applicationEnded(a.id, &a, now);
    } else {
        a.state = AppChannel::State::Closed;
        core->channelClosed(a.kind, a.id, &a, now);
    }
}

void World::_openChannel() {
    int live = 0;
    for (const auto& entry : apps)
        live += entry.second->isLive();
    if (live >= m_maxChannels)
        return;
    const packet::Kind kind = rng.chance(m_udpPerMille) ? kUdp : kTcp;
    const uint16_t port = kPorts[rng.range(0, 2)];
    auto created = std::make_unique<AppChannel>(this, kind, port, m_nextSerial++);
    AppChannel* a = created.get();
    a->toWrite = kind == kTcp ? rng.range(0, 40000) : 0;
    a->sysLimit = kind == kTcp ? rng.range(1, 65536) : int64_t{1} << 40;
    a->reader = static_cast<AppChannel::Reader>(rng.range(0, 2));
    apps[a->serial] = std::move(created);
    const uint16_t id = core->openChannel(kind, port, a, now);
    if (id == 0) {
        a->state = AppChannel::State::Closed;
        return;
    }
    for (const auto& entry : apps) {
        const AppChannel& other = *entry.second;
        if (&other != a && other.kind == kind && other.id == id && other.isLive())
            v.add(now, "core: " + channelName(kind, id) + " given to a second live channel");
    }
    a->id = id;
    a->key = NodeModel::streamKey(kind, id, generations[{kind, id}]++);
    ++out.channels;
}

AppChannel* World::_pickApp() {
    // Mostly a live channel; now and then one that is over, which must take no harm from the calls.
    if (!m_over.empty() && rng.chance(50))
        return m_over[static_cast<size_t>(rng.range(0, static_cast<int64_t>(m_over.size()) - 1))].get();
    if (apps.empty())
        return nullptr;
    auto it = apps.begin();
    std::advance(it, rng.range(0, static_cast<int64_t>(apps.size()) - 1));
    return it->second.get();
}

void World::_retire() {
    for (auto it = apps.begin(); it != apps.end();) {
        if (it->second->isLive()) {
            ++it;
            continue;
        }
        m_over.push_back(std::move(it->second));
        it = apps.erase(it);
    }
}

void World::_advance(int64_t most) {
    uint32_t next = now + static_cast<uint32_t>(rng.range(1, most));
    const uint32_t coreDue = core->nextDeadline(now);
    if (m_spinning && coreDue == now) {
        // Left due by its own tick: a loop that slept until the deadline would wake at once, again and
        // again; time goes on as if it had slept its own while.
    } else if (before(now, coreDue) || coreDue == now) {
        if (before(coreDue, next))
            next = coreDue;
    } else {
        v.add(now, "core: its next deadline " + std::to_string(coreDue) + " lies in the past");
    }
    if (node->isAttached() && before(node->nextDeadline(), next))
        next = node->nextDeadline();
    if (before(next, now))
        next = now;
    now = next;
    if (reached(now, core->nextDeadline(now))) {
        core->tick(now);
        // A deadline that a tick leaves due keeps a deadline-driven loop spinning.
        m_spinning = core->msUntilNextTick(now) == 0;
        if (m_spinning && out.violations.empty())
            out.violations.push_back(
                "t=" + std::to_string(now) + " core: still due at once after its tick (stalled " +
                std::to_string(core->isStalled(now)) + ", kept " + std::to_string(core->backups().bytes()) +
                " of " + std::to_string(core->backups().limit()) + ", reserved " +
                std::to_string(core->readReserved()) + ", upstream queue " +
                std::to_string(upstream.queuedBytes()) + ")");
    }
    if (node->isAttached())
        node->tick(now);
}

// The tunnel died: reset as the bind service does, then a new tunnel on a node that has never seen it.
void World::_resetTunnel() {
    if (conn)
        _loseConnection();
    resetting = true;
    core->reset();
    resetting = false;
    for (const auto& entry : apps) {
        if (entry.second->isLive())
            v.add(now, "core: " + channelName(entry.second->kind, entry.second->id) +
                           " outlived its tunnel's reset");
    }
    if (_channelCount() != 0 || core->readReserved() != 0 ||
        std::as_const(*core).windowBudget().used() != 0 || !core->backups().isEmpty())
        v.add(now, "core: a reset left " + _state());
    ++out.resets;
    node = std::make_unique<NodeModel>(&rng, nodeConfig, fault, &v);
    generations.clear();
    core->open(jx::core::String("sim"), now);
    m_reconnectAt = now;
}

void World::_step(bool faults) {
    if (core->isOpen() && !core->isAlive())
        _resetTunnel();
    if (!conn && reached(now, m_reconnectAt))
        _connect();
    // A cut connection is noticed once what was on its way arrived, or earlier, losing that too.
    if (conn && conn->isCut() && ((conn->up.inPipe() == 0 && conn->down.inPipe() == 0) || rng.chance(50)))
        _loseConnection();
    if (m_stalled && reached(now, m_stallEnds))
        m_stalled = false;
    switch (rng.range(0, 11)) {
        case 0:
        case 1:
            _moveUp(rng.range(1, 32768));
            break;
        case 2:
        case 3:
            _moveDown(rng.range(1, 32768));
            break;
        case 4:
            if (AppChannel* a = _pickApp())
                _appWrite(*a);
            break;
        case 5:
            if (AppChannel* a = _pickApp())
                _appRead(*a);
            break;
        case 6:
            if (faults && rng.chance(200))
                _openChannel();
            if (AppChannel* a = _pickApp()) {
                if (faults && rng.chance(100))
                    a->reader = static_cast<AppChannel::Reader>(rng.range(0, 2));
                _appClose(*a, faults);
            }
            break;
        case 7:
        case 8:
            if (!node->channels().empty()) {
                auto it = node->channels().begin();
                std::advance(it, rng.range(0, static_cast<int64_t>(node->channels().size()) - 1));
                const NodeModel::Channel& c = it->second;
                const bool generatedAll = !nodeConfig.echo && c.kind == kTcp && c.toGenerate == 0;
                if ((faults && rng.chance(m_closePerMille)) || (generatedAll && rng.chance(100)))
                    node->closeChannel(it->first, now);
                else
                    node->targetStep(it->first, now);
            }
            break;
        case 9:
            if (faults && conn && !conn->isCut() && rng.chance(m_cutPerMille * 20)) {
                SimPipe& side = rng.chance(500) ? conn->up : conn->down;
                side.cutAfter(side.entered() + rng.range(0, 20000));
            }
            // An outage beyond the tunnel's 30 s of silence: it dies, and the bind service resets it.
            if (faults && conn && rng.chance(m_stallPerMille * 2)) {
                _loseConnection();
                m_reconnectAt =
                    now + static_cast<uint32_t>(rng.range(TunnelCore::kAliveMs, TunnelCore::kAliveMs + 5000));
            }
            if (faults && !m_stalled && rng.chance(m_stallPerMille * 20)) {
                m_stalled = true;
                m_stallEnds = now + static_cast<uint32_t>(rng.range(100, 8000));
            }
            break;
        default:
            _advance(faults ? 300 : 100);
            break;
    }
    // A stalled tunnel is bound to another node, as the keep service does.
    if (conn && core->isStalled(now))
        conn->cut();
    ++out.steps;
    _check();
    _retire();
}

// Once the faults are over: every party does a step of its work, in a random order of parties, then time
// moves on a little, so that slow streams finish in few steps.
void World::_sweep() {
    if (core->isOpen() && !core->isAlive())
        _resetTunnel();
    if (!conn && reached(now, m_reconnectAt))
        _connect();
    // A cut connection is noticed once what was on its way arrived, or earlier, losing that too.
    if (conn && conn->isCut() && ((conn->up.inPipe() == 0 && conn->down.inPipe() == 0) || rng.chance(50)))
        _loseConnection();
    const int64_t first = rng.range(0, 3);
    for (int64_t k = 0; k < 4; ++k) {
        switch ((first + k) % 4) {
            case 0:
                _moveUp(rng.range(1, 65536));
                break;
            case 1:
                _moveDown(rng.range(1, 65536));
                break;
            case 2:
                for (const auto& entry : apps) {
                    AppChannel& a = *entry.second;
                    _appWrite(a);
                    _appRead(a);
                    _appClose(a, false);
                }
                break;
            default: {
                std::vector<uint64_t> serials;
                for (const auto& entry : node->channels())
                    serials.push_back(entry.first);
                for (uint64_t serial : serials)
                    node->targetStep(serial, now);
                break;
            }
        }
    }
    if (rng.chance(300))
        _advance(50);
    if (conn && core->isStalled(now))
        conn->cut();
    ++out.steps;
    _check();
    _retire();
}

int World::_channelCount() const {
    return core->channels(kTcp).liveCount() + core->channels(kTcp).waitingCount() +
           core->channels(kUdp).liveCount() + core->channels(kUdp).waitingCount();
}

void World::_check() {
    const BackupQueue& kept = core->backups();
    if (kept.bytes() > kept.limit())
        v.add(now, "core: keeps " + std::to_string(kept.bytes()) + " bytes, limit " +
                       std::to_string(kept.limit()));
    const WindowBudget& budget = std::as_const(*core).windowBudget();
    if (budget.used() < 0 || budget.used() > budget.limit())
        v.add(now, "core: window budget at " + std::to_string(budget.used()) + " of " +
                       std::to_string(budget.limit()));
    int64_t held = 0;
    int64_t bound = budget.limit();
    for (const auto& entry : apps) {
        const AppChannel& a = *entry.second;
        if (!a.isLive())
            continue;
        const ChannelState* c = core->channel(a.kind, a.id);
        if (!c)
            continue;
        const int64_t window = c->receiveWindow().window();
        held += a.held;
        bound += firstGrant;
        if (a.kind != kTcp)
            continue;
        // Granted = consumed + window at each grant, and neither shrinks.
        if (a.granted > a.took + window)
            v.add(now, "core: " + channelName(a.kind, a.id) + " granted " + std::to_string(a.granted) +
                           ", consumed " + std::to_string(a.took) + ", window " + std::to_string(window));
        if (a.held > window)
            v.add(now, "core: " + channelName(a.kind, a.id) + " holds " + std::to_string(a.held) +
                           " bytes for the application, window " + std::to_string(window));
    }
    if (held > bound)
        v.add(now, "core: holds " + std::to_string(held) + " bytes for applications, bound " +
                       std::to_string(bound));
}

// Every open TCP stream has arrived whole both ways.
bool World::_settled() const {
    if (!conn || conn->isCut() || m_stalled || node->hasWork())
        return false;
    for (const auto& entry : apps) {
        const AppChannel& a = *entry.second;
        // Datagrams flow on; they may be lost and have no whole to arrive.
        if (a.state != AppChannel::State::Open || a.id == 0 || a.ended || a.kind != kTcp)
            continue;
        if (a.held || a.inSystem)
            return false;
        const NodeModel::Channel* c = nodeChannel(a);
        if (a.written < a.toWrite || !c)
            return false;
        if (!c->refused && (c->fromClientBytes != a.written || a.delivered != c->toClientBytes))
            return false;
    }
    return true;
}

// Channels wait for room in the kept copies while the room left is held as read allowances by
// sockets that have nothing more to send.
bool World::_starvedByReservations() const {
    const BackupQueue& kept = core->backups();
    if (kept.bytes() + core->readReserved() + TunnelCore::kMaxPiece + packet::kDataHeaderSize < kept.limit())
        return false;
    for (const auto& entry : apps) {
        const AppChannel& a = *entry.second;
        const ChannelState* c = a.isLive() ? core->channel(a.kind, a.id) : nullptr;
        if (c && c->isBlocked() && a.written < a.toWrite)
            return true;
    }
    return false;
}

bool World::_closedDown() const {
    return _channelCount() == 0 && node->channels().empty() && core->backups().isEmpty() &&
           node->keptCount() == 0;
}

std::string World::_state() const {
    std::string s =
        "core channels " + std::to_string(_channelCount()) + ", node channels " +
        std::to_string(node->channels().size()) + ", kept " + std::to_string(core->backups().count()) + "/" +
        std::to_string(node->keptCount()) + " (" + std::to_string(core->backups().bytes()) + " of " +
        std::to_string(core->backups().limit()) + " bytes, " + std::to_string(core->readReserved()) +
        " reserved), connected " + (conn ? "yes" : "no") + (conn && conn->isCut() ? " (cut)" : "") +
        (m_stalled ? ", node stalled" : "") + (node->hasWork() ? ", node has work" : "");
    if (conn)
        s += ", up " + std::to_string(conn->up.queued()) + "+" + std::to_string(conn->up.inPipe()) +
             ", down " + std::to_string(conn->down.queued()) + "+" + std::to_string(conn->down.inPipe()) +
             ", seq " + std::to_string(core->nextSendSequence()) + "/" + std::to_string(node->nextReceive()) +
             " " + std::to_string(node->nextSend()) + "/" + std::to_string(core->nextReceiveSequence());
    for (const auto& entry : apps) {
        const AppChannel& a = *entry.second;
        if (!a.isLive())
            continue;
        s += "; " + channelName(a.kind, a.id) + " wrote " + std::to_string(a.written) + "/" +
             std::to_string(a.toWrite) + " credit " + std::to_string(a.credit) + " got " +
             std::to_string(a.delivered) + " held " + std::to_string(a.held) + " unread " +
             std::to_string(a.inSystem) + (a.ended ? " ended" : "") +
             (a.state == AppChannel::State::Ended ? " app-ended" : "");
        if (const ChannelState* cs = core->channel(a.kind, a.id))
            s += " [core: phase " + std::to_string(static_cast<int>(cs->phase())) + " credit " +
                 std::to_string(cs->credit()) + " socket " + std::to_string(cs->socketCredit()) + " debt " +
                 std::to_string(cs->debt()) + " step " + std::to_string(cs->readStep()) +
                 (cs->isBlocked() ? " blocked" : "") + "]";
        if (const NodeModel::Channel* c = nodeChannel(a))
            s += " (node got " + std::to_string(c->fromClientBytes) + " sent " +
                 std::to_string(c->toClientBytes) + " granted " + std::to_string(c->grantedByNode) +
                 ", was granted " + std::to_string(c->grantedByClient) + ")";
    }
    return s;
}

SimOutcome World::run() {
    core->open(jx::core::String("sim"), now);
    _connect();
    const uint32_t faultsEnd = now + static_cast<uint32_t>(m_runMs);
    while (!reached(now, faultsEnd) && !v.any())
        _step(true);

    // Everything mends; every stream must then arrive whole.
    m_faults = false;
    m_stalled = false;
    for (auto& entry : apps)
        entry.second->reader = AppChannel::Reader::Normal;
    uint32_t settleBy = now + 300000;
    const int attachesBefore = out.attaches;
    // A path of a few hundred bytes a step, behind a backlog the node sends again, takes longer: it is
    // given more time while the node's packets still arrive in order on the same few connections.
    uint32_t receivedBy = core->nextReceiveSequence();
    int extensions = 0;
    while (!v.any() && !_settled()) {
        if (reached(now, settleBy)) {
            const int attaches = out.attaches - attachesBefore;
            if (attaches <= 3 && core->nextReceiveSequence() != receivedBy && ++extensions < 10) {
                receivedBy = core->nextReceiveSequence();
                settleBy = now + 300000;
                continue;
            }
            if (attaches > 3 && node->nextReceive() == core->nextSendSequence())
                v.add(now, "core: left " + std::to_string(attaches) +
                               " connections as stalled whose node had all it sent: its acknowledgements "
                               "waited behind what it sent again: " +
                               _state());
            else if (_starvedByReservations())
                v.add(now,
                      "core: channels wait for room that idle channels' read allowances hold: " + _state());
            else
                v.add(now, "streams did not arrive whole: " + _state());
            break;
        }
        _sweep();
    }
    // Every application closes; nothing may stay open, kept or reserved.
    node->quiesce();
    for (auto& entry : apps) {
        AppChannel& a = *entry.second;
        if (a.isLive()) {
            a.state = AppChannel::State::Closed;
            core->channelClosed(a.kind, a.id, &a, now);
        }
    }
    const uint32_t closeBy = now + 200000;
    while (!v.any() && !_closedDown()) {
        if (reached(now, closeBy)) {
            v.add(now, "run did not close down: " + _state());
            break;
        }
        _sweep();
    }
    if (!v.any()) {
        if (std::as_const(*core).windowBudget().used() != 0)
            v.add(now, "core: window budget left at " +
                           std::to_string(std::as_const(*core).windowBudget().used()));
        if (core->readReserved() != 0)
            v.add(now, "core: read reservations left at " + std::to_string(core->readReserved()));
        // The node sends within the grants as they arrive; a datagram dropped as beyond them is the core's.
        if (core->droppedDatagrams() != 0)
            v.add(now, "core: dropped " + std::to_string(core->droppedDatagrams()) +
                           " datagrams of the node's as beyond a window");
    }
    out.violations = v.list();
    out.virtualMs = static_cast<int32_t>(now - m_start);
    return out;
}

}  // namespace

SimOutcome simulate(uint64_t seed, PlantedFault fault) {
    World world(seed, fault);
    return world.run();
}

const char* faultName(PlantedFault fault) {
    switch (fault) {
        case PlantedFault::None:
            return "none";
        case PlantedFault::DeliverDuplicate:
            return "deliver_duplicate";
        case PlantedFault::ForgetResend:
            return "forget_resend";
        case PlantedFault::GrantPastWindow:
            return "grant_past_window";
        case PlantedFault::ReuseLiveId:
            return "reuse_live_id";
        case PlantedFault::DropByteOnReattach:
            return "drop_byte_on_reattach";
    }
    return "?";
}

}  // namespace tunnel::sim
