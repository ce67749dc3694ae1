// A node's tunnel packets into a ForwardTunnel that serves a TCP and a UDP forward with live local
// connections: open replies, windows, data (in clear or enciphered, well formed or not), closes and
// acknowledgements, in order, duplicated, ahead of time or malformed, mixed with the application writing,
// reading and closing, time passing, the node changing and the tunnel being reset; and a node that
// ignores its windows, flooding a channel with data far beyond its grants.
//
// Every packet the tunnel hands its upstream must be well formed: a known kind and type, a channel id,
// a data length that matches, a payload that deciphers under its own number, and numbers that follow
// each other on one upstream. What waits for an application never exceeds its channel's window, and
// the windows' growth stays within the tunnel's budget.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "jx/core/Endian.h"
#include "jx/core/Timer.h"
#include "jx/net/Socket.h"
#include "jx/net/SocketEventSelector.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/client/IUpstream.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/engine/ChannelSetup.h"
#include "tunnel_client/engine/ChannelState.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForward.h"
#include "tunnel_client/forward/TcpForwardDataChannel.h"
#include "tunnel_client/forward/TcpForwardManager.h"
#include "tunnel_client/forward/UdpForward.h"
#include "tunnel_client/forward/UdpForwardManager.h"
#include "tunnel_client/forward/tcp_channel/TcpChannelServer.h"
#include "tunnel_client/forward/udp_channel/UdpChannelServer.h"

namespace {

using jx::core::Binary;
using jx::core::String;

// In host byte order, so the plain POSIX code has to pass it through htonl.
constexpr uint32_t kLoopback = 0x7F000001u;
// Goes into both encryptors as well as into open, so the harness, its checkers and the tunnel
// agree on the cipher only while all of them use this id.
const char* const kTunnelId = "t-1";
const char* const kKeyText = "forward key";
// Caps the TCP connections and, separately, the UDP endpoints that one input can create.
constexpr int kMaxConnections = 4;

jx::net::SocketAddress loopback(uint16_t port) {
    return jx::net::SocketAddress(jx::net::IpAddress(kLoopback), port);
}

// The application's end of a forwarded TCP connection: plain non-blocking POSIX calls. Closed with a
// reset, so that a long run leaves no TIME_WAIT behind.
class AppConnection {
  public:
    // The connect is non-blocking and its result is ignored: the tunnel accepts only once the
    // selector runs, which _connect sees to after construction.
    explicit AppConnection(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(kLoopback);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~AppConnection() { abort(); }
    AppConnection(const AppConnection&) = delete;
    AppConnection& operator=(const AppConnection&) = delete;

    // A full socket buffer makes send take only part of the bytes or none, and the rest is
    // dropped. MSG_NOSIGNAL keeps a connection the tunnel has already closed from killing the
    // process with SIGPIPE.
    void write(const std::string& bytes) {
        if (m_fd >= 0)
            ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Ends when nothing is waiting, at the end of the stream or on an error, because recv then
    // returns zero or less.
    void drain() {
        char buffer[65536];
        while (m_fd >= 0 && ::recv(m_fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    // Half close: the tunnel sees the end of the application's data while the descriptor can still
    // read answers.
    void shutdownWrite() {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_WR);
    }
    void abort() {
        if (m_fd < 0)
            return;
        // Lingering switched on with a time of zero makes close send a reset and discard unsent
        // data.
        const linger reset{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(m_fd);
        // Marks the connection as gone, so the destructor does not close a descriptor number that
        // may since belong to another socket, and later writes and drains do nothing.
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

// An application endpoint of the UDP forward.
class AppEndpoint {
  public:
    AppEndpoint() {
        // Port 0 lets the system choose, so every endpoint reaches the forward from a source
        // address of its own.
        m_socket.bind(loopback(0));
        m_socket.setBlocking(false);
    }
    void send(const Binary& datagram, int port) {
        m_socket.sendTo(datagram, 0, datagram.length(), loopback(static_cast<uint16_t>(port)));
    }
    void drain() {
        static Binary buffer(std::string(65536, '\0'));  // made once: clearing 64 KiB per call is slow
        // Zero keeps the loop going, since an empty datagram is valid; only a negative result, as
        // when nothing waits on the non-blocking socket, ends it.
        while (m_socket.recvFrom(buffer, 0, buffer.length(), nullptr) >= 0) {
        }
    }

  private:
    jx::net::Socket m_socket{jx::net::Socket::TYPE_UDP};
};

// The node's end as the tunnel sees it: checks every packet it is handed and learns the channel ids
// from the open messages.
class CheckingUpstream : public tunnel::IUpstream {
  public:
    // The id lists belong to the harness and are shared by successive upstreams, so channels
    // learned through one node stay known after a change of node. The numbering state is the
    // checker's own and starts afresh.
    CheckingUpstream(const String& keyText, std::vector<uint16_t>* tcpChannels,
                     std::vector<uint16_t>* udpChannels)
        : m_tcpChannels(tcpChannels), m_udpChannels(udpChannels) {
        m_encryptor = tunnel::makeChannelEncryptor(keyText, kTunnelId);
    }

    void send(const Binary& sent) override {
        namespace packet = tunnel::packet;
        packet::View view;
        FUZZ_CHECK(packet::parse(sent, view));
        // Acknowledgements leave here because they are not part of the run of sequence numbers
        // checked below.
        if (view.isAck()) {
            FUZZ_CHECK(sent.length() == packet::kAckSize);
            return;
        }
        FUZZ_CHECK(view.kind == packet::kTcp || view.kind == packet::kUdp);
        FUZZ_CHECK(view.hasChannel && view.channel != 0);
        // The first numbered packet may carry any number, and each later one must be exactly one
        // higher: after 41 only 42 passes. The unsigned addition wraps from 0xFFFFFFFF to 0.
        if (m_hasSequence)
            FUZZ_CHECK(view.sequence == m_nextSequence);
        m_hasSequence = true;
        m_nextSequence = view.sequence + 1;
        switch (view.type) {
            case packet::kOpen: {
                // One byte of kind, one of type, four of sequence and two of channel make 8, and
                // the two-byte body makes 10. A window message has a four-byte body instead, hence
                // 12.
                FUZZ_CHECK(sent.length() == 10);
                // An open can arrive again when backups are sent to a new node, so an id is added
                // only once; a repeat would also upset the count _connect waits on. Closing a
                // channel does not remove its id, which lets later node messages hit closed
                // channels.
                std::vector<uint16_t>* ids = view.kind == packet::kTcp ? m_tcpChannels : m_udpChannels;
                if (std::find(ids->begin(), ids->end(), view.channel) == ids->end())
                    ids->push_back(view.channel);
                break;
            }
            case packet::kClose:
                FUZZ_CHECK(sent.length() == packet::kHeaderSize);
                break;
            case packet::kWindow:
                FUZZ_CHECK(sent.length() == 12);
                break;
            case packet::kData: {
                FUZZ_CHECK(view.hasPayload() &&
                           view.payloadLength() == sent.length() - packet::kDataHeaderSize);
                if (m_encryptor) {
                    Binary plain;
                    const Binary cipher(view.payload(), view.payloadLength());
                    // The packet's own number is an input of the cipher, so a payload enciphered
                    // under a different number than the one sent is meant to fail here.
                    FUZZ_CHECK(m_encryptor->decrypt(plain, cipher, view.sequence));
                }
                break;
            }
            default:
                // The negated literal is always false, so any type without a case above, an open
                // reply included, fails the check.
                FUZZ_CHECK(!"a message type the client never sends");
        }
    }

  private:
    std::unique_ptr<tunnel::DataEncryptor> m_encryptor;  // null: payloads in clear
    std::vector<uint16_t>* m_tcpChannels;                // not owned
    std::vector<uint16_t>* m_udpChannels;                // not owned
    bool m_hasSequence = false;
    uint32_t m_nextSequence = 0;
};

// Plays both sides of one tunnel, the applications on local sockets and the node through receive
// and CheckingUpstream, with every choice drawn from the fuzz input. The tunnel's sockets are
// served only when the harness runs the selector, so the order of events follows the input.
class Harness {
  public:
    // The first draw decides between enciphered and clear payloads. The tunnel is opened before it
    // gets its upstream, and both forwards exist before either.
    Harness(FuzzedDataProvider& in) : m_in(in) {
        m_keyText = in.ConsumeBool() ? String(kKeyText) : String();
        m_encryptor = tunnel::makeChannelEncryptor(m_keyText, kTunnelId);
        m_tunnel =
            std::make_unique<tunnel::ForwardTunnel>(&m_selector, jx::net::IpAddress(kLoopback), m_keyText);
        // Port 0 leaves the local port open, which is why the senders ask the forward for its port
        // each time.
        m_tcp = m_tunnel->tcpForwardManager()->add(0);
        m_udp = m_tunnel->udpForwardManager()->add(0);
        FUZZ_CHECK(m_tcp && m_udp);
        FUZZ_CHECK(m_tunnel->open(kTunnelId));
        _newUpstream();
    }

    ~Harness() {
        // This destroys the tunnel, unlike the call of its own reset in _nodeChanges. It goes
        // first, while the application sockets, the upstream, the id lists and the selector still
        // exist for whatever teardown touches.
        m_tunnel.reset();
        m_apps.clear();
    }

    // The setup draws come first, then operations until the input is used up. Each round consumes
    // at least the byte that selects the operation, so the loop ends. An operation that runs out
    // of input midway gets the lowest value of each range and false for each flag.
    void run() {
        const int connections = m_in.ConsumeIntegralInRange(0, 2);
        for (int i = 0; i < connections; ++i)
            _connect();
        const int endpoints = m_in.ConsumeIntegralInRange(0, 2);
        for (int i = 0; i < endpoints; ++i)
            _sendDatagram(_newEndpoint(), Binary("hello"));
        while (m_in.remaining_bytes() > 0) {
            // TunnelOp and the tunnel seeds in MakeSeeds.cpp repeat these case numbers and the
            // range, so renumbering or reordering draws here changes what the seeds do.
            switch (m_in.ConsumeIntegralInRange(0, 12)) {
                case 0:
                    _nodeMessage(m_tunnel->nextReceiveSequence());
                    break;
                case 1:
                    _nodeMessage(_otherSequence());
                    break;
                case 2:
                    // Raw bytes with no framing at all, to exercise the parser before any channel
                    // logic.
                    m_tunnel->receive(fuzz::takeBinary(m_in, 64));
                    break;
                case 3:
                    _ack();
                    break;
                case 4:
                    _appWrites();
                    break;
                case 5:
                    // 65507 bytes is the largest UDP payload over IPv4: 65535 less 20 bytes of IP
                    // header and 8 of UDP header.
                    if (!m_endpoints.empty())
                        _sendDatagram(_pick(m_endpoints), _payload(65507));
                    break;
                case 6:
                    _appCloses();
                    break;
                case 7:
                    for (const auto& app : m_apps)
                        app->drain();
                    for (const auto& endpoint : m_endpoints)
                        endpoint->drain();
                    break;
                case 8:
                    _timePasses();
                    break;
                case 9:
                    _pump(m_in.ConsumeIntegralInRange(1, 8));
                    break;
                case 10:
                    if (m_in.ConsumeBool())
                        _connect();
                    else
                        _sendDatagram(_newEndpoint(), _payload(512));
                    break;
                case 11:
                    _nodeChanges();
                    break;
                case 12:
                    _nodeFloods();
                    break;
            }
            // Checked after every operation, so a broken limit is caught at the step that caused
            // it.
            _checkHeld();
        }
    }

  private:
    // The list must not be empty: size() - 1 would wrap to the largest size_t and the index would
    // fall outside. Callers test for that first.
    template <typename T>
    T* _pick(const std::vector<std::unique_ptr<T>>& items) {
        return items[m_in.ConsumeIntegralInRange<size_t>(0, items.size() - 1)].get();
    }

    void _pump(int cycles) {
        for (int i = 0; i < cycles; ++i)
            m_selector.runOnce(0);
    }

    // The tunnel gets a bare pointer and m_upstream keeps the ownership.
    void _newUpstream() {
        m_upstream = std::make_unique<CheckingUpstream>(m_keyText, &m_tcpChannels, &m_udpChannels);
        m_tunnel->setUpstream(m_upstream.get());
    }

    // Waits until as many channel ids are known as connections were made, since node messages can
    // only aim at ids learned from opens. Without an upstream no id can be learned, and the loop
    // then runs all its 200 cycles. Aborted connections stay in m_apps and still count towards the
    // cap.
    void _connect() {
        if (static_cast<int>(m_apps.size()) >= kMaxConnections)
            return;
        m_apps.push_back(std::make_unique<AppConnection>(m_tcp->port()));
        // Accepted and opened within a few cycles on loopback; the count bounds the wait, not a clock.
        for (int i = 0; i < 200 && m_tcpChannels.size() < m_apps.size(); ++i)
            m_selector.runOnce(0);
    }

    // At the cap the newest endpoint is reused, so callers always get one to send from.
    AppEndpoint* _newEndpoint() {
        if (static_cast<int>(m_endpoints.size()) >= kMaxConnections)
            return m_endpoints.back().get();
        m_endpoints.push_back(std::make_unique<AppEndpoint>());
        return m_endpoints.back().get();
    }

    void _sendDatagram(AppEndpoint* endpoint, const Binary& datagram) {
        endpoint->send(datagram, m_udp->port());
        _pump(3);
    }

    // The limit applies to bulk only; the other branch passes its own 1024. Bulk costs the input
    // just the bytes of the length, three for a range up to 262144, so small inputs can still fill
    // windows.
    Binary _payload(int maxLength) {
        if (m_in.ConsumeBool())
            return fuzz::takeBinary(m_in, 1024);
        // Bulk, to run into windows and the tunnel's limits.
        return Binary(std::string(m_in.ConsumeIntegralInRange(0, maxLength), 'x'));
    }

    // With 42 expected next, the first case gives 41 down to 37 and the second 43 up to 47, which
    // leaves 42 missing. The arithmetic is unsigned, so near zero it wraps as sequence numbers do.
    uint32_t _otherSequence() {
        const uint32_t next = m_tunnel->nextReceiveSequence();
        switch (m_in.ConsumeIntegralInRange(0, 2)) {
            case 0:
                return next - 1 - m_in.ConsumeIntegralInRange<uint32_t>(0, 4);  // a duplicate
            case 1:
                return next + 1 + m_in.ConsumeIntegralInRange<uint32_t>(0, 4);  // ahead of a gap
            default:
                return m_in.ConsumeIntegral<uint32_t>();
        }
    }

    uint16_t _channel(bool tcp) {
        const std::vector<uint16_t>& ids = tcp ? m_tcpChannels : m_udpChannels;
        // One draw in eight takes an arbitrary id even though some are known. With an empty list
        // that draw is skipped, and with a single id the pick below consumes no input, which the
        // seeds rely on.
        if (ids.empty() || m_in.ConsumeIntegralInRange(0, 7) == 0)
            return m_in.ConsumeIntegral<uint16_t>();
        return ids[m_in.ConsumeIntegralInRange<size_t>(0, ids.size() - 1)];
    }

    // One channel message of the node with the given number: kind type seq channel body.
    void _nodeMessage(uint32_t sequence) {
        namespace packet = tunnel::packet;
        const bool tcp = m_in.ConsumeBool();
        const auto kind = tcp ? packet::kTcp : packet::kUdp;
        const uint16_t channel = _channel(tcp);
        const int type = m_in.ConsumeIntegralInRange(1, 6);
        Binary p;
        switch (type) {
            case packet::kOpenReply:
                p = packet::makeOpenReply(kind, channel, m_in.ConsumeIntegral<uint8_t>());
                break;
            case packet::kClose:
                p = packet::makeClose(kind, channel);
                break;
            case packet::kWindow:
                p = packet::makeWindow(kind, channel,
                                       m_in.ConsumeBool() ? m_in.ConsumeIntegralInRange(0, 262144)
                                                          : m_in.ConsumeIntegral<int32_t>());
                break;
            case packet::kData: {
                Binary payload = _payload(65535);
                // With a key, a false flag leaves the payload in clear, so the tunnel also meets
                // data that was never enciphered. The number used here must be the one stamped on
                // the packet below, or proper ciphers would not decipher.
                if (m_encryptor && m_in.ConsumeBool()) {
                    Binary cipher;
                    m_encryptor->encrypt(cipher, payload, sequence);
                    payload = cipher;
                }
                // Cut after enciphering, so the limit holds for the bytes really sent, including
                // any the cipher added.
                if (payload.length() > packet::kMaxPayload)
                    payload.resize(packet::kMaxPayload);
                p = packet::makeData(kind, channel, payload.data(), payload.length());
                // The length field follows the 8 bytes of kind, type, sequence and channel. Only
                // the field changes, so it may claim more or less than the packet holds.
                if (m_in.ConsumeIntegralInRange(0, 7) == 0)
                    jx::core::writeLE16(p.data() + 8,
                                        m_in.ConsumeIntegral<uint16_t>());  // a length that lies
                break;
            }
            case packet::kOpen:
                p = packet::makeOpen(kind, channel, m_in.ConsumeIntegral<uint16_t>());
                break;
            default:
                // A close supplies a valid kind and channel; the type byte at offset 1 is then
                // overwritten and a body of stray bytes appended.
                p = packet::makeClose(kind, channel);
                p.data()[1] = static_cast<uint8_t>(type == 6 ? m_in.ConsumeIntegral<uint8_t>() : type);
                p.append(fuzz::takeBinary(m_in, 16));
                break;
        }
        if (m_in.ConsumeIntegralInRange(0, 15) == 0)
            p.resize(m_in.ConsumeIntegralInRange(0, p.length()));  // cut short
        // The number fills bytes 2 to 5, so a packet cut below 6 bytes has no room for it and goes
        // out as it is.
        if (p.length() >= 6)
            packet::setSequence(p, sequence);
        m_tunnel->receive(p);
        _pump(2);
    }

    // A node that ignores its windows: a run of data messages for one channel, as fast as it can.
    void _nodeFloods() {
        namespace packet = tunnel::packet;
        const bool tcp = m_in.ConsumeBool();
        const uint16_t channel = _channel(tcp);
        const int messages = m_in.ConsumeIntegralInRange(1, 128);
        // Stays 16 bytes under the limit to leave room for growth in enciphering, as nothing
        // clamps the result here.
        const Binary plain(std::string(packet::kMaxPayload - 16, 'f'));
        for (int i = 0; i < messages; ++i) {
            // Asked again for each message, because receive may have moved it on; a stale number
            // would turn the flood into duplicates.
            const uint32_t sequence = m_tunnel->nextReceiveSequence();
            Binary payload = plain;
            if (m_encryptor) {
                Binary cipher;
                m_encryptor->encrypt(cipher, plain, sequence);
                payload = cipher;
            }
            Binary p = packet::makeData(tcp ? packet::kTcp : packet::kUdp, channel, payload.data(),
                                        payload.length());
            packet::setSequence(p, sequence);
            m_tunnel->receive(p);
            // Rare cycles let data pile up between them. Once the input is used up the draw is
            // always 0 and every message is followed by a cycle, so the flood seed supplies one
            // number per message.
            if (m_in.ConsumeIntegralInRange(0, 15) == 0)
                _pump(1);
        }
        // Checked before the pump, which could pass waiting data to the sockets and hide an
        // excess.
        _checkHeld();
        _pump(2);
    }

    // What waits in the client for an application stays within the window of its channel.
    void _checkHeld() {
        // The cast below is unchecked and relies on this server holding only TcpForwardDataChannel
        // objects. A channel whose state the core no longer has is skipped, as there is no window
        // to compare with.
        jx::net::TcpChannelServer* server = m_tcp->server();
        for (int i = 0; i < server->channelCount(); ++i) {
            const auto* channel = static_cast<const tunnel::TcpForwardDataChannel*>(server->channelAt(i));
            const tunnel::ChannelState* state =
                m_tunnel->core()->channel(tunnel::packet::kTcp, channel->channelId());
            FUZZ_CHECK(!state || channel->sendQueued() <= state->receiveWindow().window());
        }
        const tunnel::WindowBudget* budget = m_tunnel->windowBudget();
        FUZZ_CHECK(budget->used() >= 0 && budget->used() <= budget->limit());
        // UDP is held to a fixed total in bytes on the server's main channel, not to a window per
        // channel.
        FUZZ_CHECK(m_udp->server()->mainChannel()->sendQueuedBytes() <=
                   jx::net::UdpSocketChannel::MAX_QUEUED_BYTES);
    }

    void _ack() {
        const uint32_t sent = m_tunnel->nextSendSequence();
        // With 10 as the next number to send, the first choice acknowledges 9 down to 1. The other
        // takes any value, including numbers never sent.
        const uint32_t seq = m_in.ConsumeBool() ? sent - 1 - m_in.ConsumeIntegralInRange<uint32_t>(0, 8)
                                                : m_in.ConsumeIntegral<uint32_t>();
        m_tunnel->receive(tunnel::packet::makeAck(seq));
        _pump(1);
    }

    void _appWrites() {
        if (m_apps.empty())
            return;
        AppConnection* app = _pick(m_apps);
        // Bulk of up to 256 KiB is more than one write may accept, so the tunnel can see a partial
        // burst.
        app->write(_payload(262144).toStdString());
        _pump(3);
    }

    void _appCloses() {
        if (m_apps.empty())
            return;
        AppConnection* app = _pick(m_apps);
        if (m_in.ConsumeBool())
            app->shutdownWrite();
        else
            app->abort();
        _pump(3);
    }

    void _timePasses() {
        // The odd steps lie one millisecond past a round time, so that a limit at that time has
        // expired.
        static const uint32_t kSteps[] = {100, 500, 1000, 30001, 120001, 900001};
        const uint32_t ms = m_in.ConsumeBool() ? m_in.PickValueInArray(kSteps)
                                               : m_in.ConsumeIntegralInRange<uint32_t>(0, 2000000);
        // Only the test clock moves, so minutes pass without waiting; the tick then lets the
        // tunnel act on the new time.
        jx::core::Timer::advanceTestClock(ms);
        m_tunnel->tick();
        _pump(2);
    }

    // The node goes away, another takes the tunnel over with everything unacknowledged sent again, or the
    // tunnel is reset and opened anew.
    void _nodeChanges() {
        switch (m_in.ConsumeIntegralInRange(0, 2)) {
            case 0:
                // The tunnel lets go of the pointer before the upstream it points to is destroyed.
                m_tunnel->setUpstream(nullptr);
                m_upstream.reset();
                break;
            case 1: {
                auto next = std::make_unique<CheckingUpstream>(m_keyText, &m_tcpChannels, &m_udpChannels);
                // The backups reach the new checker before anything new does, so resent and fresh
                // packets must form one unbroken run: 5 to 8 sent again, then 9.
                m_tunnel->sendBackups(next.get());
                m_upstream = std::move(next);
                m_tunnel->setUpstream(m_upstream.get());
                break;
            }
            default:
                m_tunnel->reset();
                // The old ids mean nothing after a reset, while the application sockets stay in
                // m_apps. Opening under the same tunnel id keeps m_encryptor valid.
                m_tcpChannels.clear();
                m_udpChannels.clear();
                FUZZ_CHECK(m_tunnel->open(kTunnelId));
                _newUpstream();
                break;
        }
        _pump(2);
    }

    FuzzedDataProvider& m_in;
    String m_keyText;
    // Enciphers as the node would; null when the key text is empty.
    std::unique_ptr<tunnel::DataEncryptor> m_encryptor;
    jx::net::SocketEventSelector m_selector{1000};
    std::vector<uint16_t> m_tcpChannels;
    std::vector<uint16_t> m_udpChannels;
    // Declared before m_tunnel and therefore destroyed after it, as are the selector and the id
    // lists.
    std::unique_ptr<CheckingUpstream> m_upstream;
    std::unique_ptr<tunnel::ForwardTunnel> m_tunnel;
    // Obtained once from the tunnel's managers, never deleted here, and used again after the
    // tunnel is reset.
    tunnel::TcpForward* m_tcp = nullptr;
    tunnel::UdpForward* m_udp = nullptr;
    std::vector<std::unique_ptr<AppConnection>> m_apps;
    std::vector<std::unique_ptr<AppEndpoint>> m_endpoints;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Each input gets a fresh tunnel and sockets. The provider is declared first because the
    // harness keeps a reference to it.
    Harness harness(in);
    harness.run();
    return 0;
}
