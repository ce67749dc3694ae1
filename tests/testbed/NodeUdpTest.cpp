// UDP channels on the reference node: open, one datagram per data message both ways, the window rules,
// enciphered payloads and close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>

#include "NodeProbe.h"
#include "node/Cipher.h"
#include "targets/UdpEchoServer.h"

namespace testbed::probe {
namespace {

// Local UDP ports a client announces in its opens; the node maps them to targets.
constexpr uint16_t kEchoPort = 5300;
constexpr uint16_t kManualPort = 5301;
constexpr uint16_t kUnforwardedPort = 5302;
constexpr uint16_t kLatePort = 5303;

// A packet with its sequence number zeroed, to compare with the literal bytes of its kind.
Bytes withoutSeq(Bytes p) {
    if (p.size() >= 6)  // also keeps an optimised build from warning about a shorter one
        std::fill(p.begin() + 2, p.begin() + 6, 0);
    return p;
}

// A UDP target the test drives by hand: it answers whoever sent to it last (the node's socket).
class ManualUdpTarget {
  public:
    explicit ManualUdpTarget(uint16_t port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~ManualUdpTarget() { close(m_fd); }
    uint16_t port() const { return m_port; }
    // The next datagram; nullopt when none came in time.
    std::optional<std::string> receive(int timeoutMs = 2000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return std::nullopt;
        std::string datagram(65536, 0);
        socklen_t len = sizeof m_peer;
        ssize_t r =
            recvfrom(m_fd, &datagram[0], datagram.size(), 0, reinterpret_cast<sockaddr*>(&m_peer), &len);
        if (r < 0)
            return std::nullopt;
        datagram.resize(static_cast<size_t>(r));
        return datagram;
    }
    void send(const std::string& datagram) {
        sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&m_peer),
               sizeof m_peer);
    }

  private:
    int m_fd;
    uint16_t m_port;
    sockaddr_in m_peer{};
};

class NodeUdpTest : public ::testing::Test, protected NodeFixtureBase {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_udpEcho.start());
        ASSERT_TRUE(m_tcpEcho.start());
    }
    void TearDown() override {
        m_probe.reset();
        stopNode();
        m_udpEcho.stop();
        m_tcpEcho.stop();
    }
    // A node whose UDP targets are the echo server and the manual target, without a default one; logged
    // in with a tunnel.
    void start(const std::string& forwardKey = "") {
        startNode(Endpoint{"127.0.0.1", m_tcpEcho.port()}, [&](EdgeNodeConfig& config) {
            config.udpForwards[kEchoPort] = Endpoint{"127.0.0.1", m_udpEcho.port()};
            config.udpForwards[kManualPort] = Endpoint{"127.0.0.1", m_manual.port()};
            config.udpForwards[kLatePort] = Endpoint{"127.0.0.1", m_latePort};
            config.forwardKey = forwardKey;
        });
        m_probe = std::make_unique<NodeProbe>(m_node->port(0));
        m_probe->login("token-a");
        std::string tunnelId = m_probe->call("tunnel_create", {{"target_id", "1"}})["tunnel_id"];
        ASSERT_FALSE(tunnelId.empty());
        m_cipher = std::make_unique<PayloadCipher>(PayloadCipher::tunnelKeyText(forwardKey, tunnelId));
    }
    void send(Bytes packet) { m_probe->sendPacket(std::move(packet), m_seq++); }
    // Opens UDP channel `id` for `localPort` granting `grant`, and checks the answer: open reply 1, then
    // the first window of 1048576.
    void open(uint16_t id, uint16_t localPort, int32_t grant) {
        send(openPacket(id, localPort, packet::kUdpKind));
        send(windowPacket(id, grant, packet::kUdpKind));
        Bytes reply, window;
        ASSERT_TRUE(m_probe->nextChannelPacket(reply));
        ASSERT_TRUE(m_probe->nextChannelPacket(window));
        EXPECT_EQ(withoutSeq(reply), (Bytes{3, 2, 0, 0, 0, 0, static_cast<uint8_t>(id), 0, 1}));
        EXPECT_EQ(withoutSeq(window), (Bytes{3, 5, 0, 0, 0, 0, static_cast<uint8_t>(id), 0, 0, 0, 0x10, 0}));
    }
    // One datagram from the client, enciphered with the sequence number it gets when the node has a key.
    void sendDatagram(uint16_t id, const std::string& datagram) {
        Bytes payload(datagram.begin(), datagram.end());
        if (m_cipher->enabled()) {
            payload.resize(datagram.size() + 8);
            payload.resize(m_cipher->encryptInPlace(payload.data(), datagram.size(), m_seq));
        }
        send(dataPacket(id, payload.data(), payload.size(), packet::kUdpKind));
    }
    // The datagram in a data message of the node, deciphered with the packet's own sequence number.
    std::string datagramOf(const Bytes& p) {
        EXPECT_GE(p.size(), 10u);
        EXPECT_EQ(getLE16(p.data() + 8), p.size() - 10) << "announced length";
        if (!m_cipher->enabled())
            return std::string(p.begin() + 10, p.end());
        Bytes plain;
        EXPECT_TRUE(m_cipher->decrypt(p.data() + 10, p.size() - 10, getLE32(p.data() + 2), plain));
        return std::string(plain.begin(), plain.end());
    }
    // The next data message of UDP channel `id`; window messages of the channel before it are added up in
    // m_granted, anything else fails the test.
    std::optional<std::string> nextDatagram(uint16_t id, int timeoutMs = 2000) {
        Bytes p;
        while (m_probe->nextChannelPacket(p, timeoutMs)) {
            EXPECT_EQ(p[0], packet::kUdpKind);
            EXPECT_EQ(getLE16(p.data() + 6), id);
            if (p[1] == packet::Data)
                return datagramOf(p);
            EXPECT_EQ(p[1], packet::Window);
            m_granted += static_cast<int32_t>(getLE32(p.data() + 8));
        }
        return std::nullopt;
    }

    UdpEchoServer m_udpEcho;
    TargetServer m_tcpEcho{serveEcho};
    ManualUdpTarget m_manual;
    std::unique_ptr<NodeProbe> m_probe;
    std::unique_ptr<PayloadCipher> m_cipher;
    uint32_t m_seq = 0;
    int64_t m_granted = 0;
    uint16_t m_latePort = 1;  // a target that a test starts only after the channel is open
};

TEST_F(NodeUdpTest, EachDatagramTravelsAsOneDataMessageAndTcpIdsAreSeparate) {
    start();
    open(7, kEchoPort, 131072);
    // TCP channel 7 beside UDP channel 7: the two kinds number their channels independently.
    send(openPacket(7, 80));
    send(windowPacket(7, 131072));
    Bytes p;
    ASSERT_TRUE(m_probe->nextChannelPacket(p));
    EXPECT_EQ(withoutSeq(p), (Bytes{2, 2, 0, 0, 0, 0, 7, 0, 1})) << "TCP open reply";
    ASSERT_TRUE(m_probe->nextChannelPacket(p));
    EXPECT_EQ(p[0], packet::kTcpKind) << "TCP first window";

    // An empty datagram is one too; 60000 bytes is far above the 16384 a TCP data message carries.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1500}, size_t{60000}}) {
        std::string datagram(size, static_cast<char>('a' + size % 26));
        sendDatagram(7, datagram);
        std::optional<std::string> back = nextDatagram(7);
        ASSERT_TRUE(back) << size;
        EXPECT_EQ(back->size(), size);
        EXPECT_TRUE(*back == datagram) << size;
    }
    EXPECT_EQ(m_granted, 0) << "61501 bytes are less than a quarter of the 1 MiB window: not granted yet";
    const uint8_t tcp[] = {'t', 'c', 'p'};
    send(dataPacket(7, tcp, 3));
    ASSERT_TRUE(m_probe->nextChannelPacket(p));
    EXPECT_EQ(withoutSeq(p), (Bytes{2, 4, 0, 0, 0, 0, 7, 0, 3, 0, 't', 'c', 'p'})) << "TCP echo";
}

TEST_F(NodeUdpTest, RefusesAnOpenWithoutATargetOrForAnIdInUse) {
    start();
    open(3, kManualPort, 131072);
    struct Row {
        const char* name;
        uint16_t id;
        uint16_t localPort;
    };
    const Row rows[] = {
        {"local port without a target (and no default)", 4, kUnforwardedPort},
        {"id of a live channel", 3, kEchoPort},
    };
    for (const auto& row : rows) {
        send(openPacket(row.id, row.localPort, packet::kUdpKind));
        Bytes reply;
        ASSERT_TRUE(m_probe->nextChannelPacket(reply)) << row.name;
        EXPECT_EQ(withoutSeq(reply), (Bytes{3, 2, 0, 0, 0, 0, static_cast<uint8_t>(row.id), 0, 0}))
            << row.name;
    }
    // The refused open left channel 3 as it was.
    sendDatagram(3, "still here");
    EXPECT_EQ(m_manual.receive(), "still here");
}

TEST_F(NodeUdpTest, GrantsPerQuarterWindowSentToTheTarget) {
    start();
    open(1, kManualPort, 131072);
    // 270000 bytes, beyond a quarter of the 1 MiB window, earn one grant of 270000; the 5000 after it
    // are not granted yet.
    for (size_t size : {60000u, 60000u, 60000u, 60000u, 30000u, 5000u}) {
        sendDatagram(1, std::string(size, 'u'));
        EXPECT_EQ(m_manual.receive(), std::string(size, 'u'));
    }
    Bytes window;
    ASSERT_TRUE(m_probe->nextChannelPacket(window));
    EXPECT_EQ(withoutSeq(window), (Bytes{3, 5, 0, 0, 0, 0, 1, 0, 0xB0, 0x1E, 0x04, 0})) << "window of 270000";
    Bytes extra;
    EXPECT_FALSE(m_probe->nextChannelPacket(extra, 300)) << "a grant for less than a quarter window";
}

TEST_F(NodeUdpTest, NeverSendsMoreThanGranted) {
    start();
    open(1, kManualPort, 1000);
    sendDatagram(1, "hello");  // the target learns where the node's socket is
    ASSERT_EQ(m_manual.receive(), "hello");
    for (char c : {'1', '2', '3', '4'})
        m_manual.send(std::string(800, c));

    // Credit 1000: one datagram leaves 200, too little for the next; a datagram is sent only whole
    // within the credit.
    EXPECT_EQ(nextDatagram(1), std::string(800, '1'));
    EXPECT_EQ(nextDatagram(1, 300), std::nullopt) << "sent beyond the credit";
    send(windowPacket(1, 599, packet::kUdpKind));
    EXPECT_EQ(nextDatagram(1, 300), std::nullopt) << "sent with one byte of credit missing";
    send(windowPacket(1, 1, packet::kUdpKind));
    EXPECT_EQ(nextDatagram(1), std::string(800, '2'));
    EXPECT_EQ(nextDatagram(1, 300), std::nullopt) << "sent with a credit of 0";
    send(windowPacket(1, 100000, packet::kUdpKind));
    EXPECT_EQ(nextDatagram(1), std::string(800, '3'));
    EXPECT_EQ(nextDatagram(1), std::string(800, '4'));
}

TEST_F(NodeUdpTest, PayloadsAreEncipheredWithTheForwardKey) {
    start("udp-secret");
    open(2, kManualPort, 131072);
    sendDatagram(2, "ping");
    EXPECT_EQ(m_manual.receive(), "ping") << "the target gets the deciphered datagram";
    m_manual.send("pong");
    Bytes p;
    ASSERT_TRUE(m_probe->nextChannelPacket(p));
    ASSERT_EQ(p.size(), 10u + 9u) << "4 bytes enciphered: one block and the pad count";
    EXPECT_NE(std::string(p.begin() + 10, p.begin() + 14), "pong");
    EXPECT_EQ(datagramOf(p), "pong");

    // A payload that does not decipher ends the channel with a close to the client.
    const uint8_t junk[] = {1, 2, 3};
    send(dataPacket(2, junk, 3, packet::kUdpKind));
    Bytes close;
    ASSERT_TRUE(m_probe->nextChannelPacket(close));
    EXPECT_EQ(close[0], packet::kUdpKind);
    EXPECT_EQ(close[1], packet::Close);
    EXPECT_EQ(getLE16(close.data() + 6), 2);
    sendDatagram(2, "after the end");
    EXPECT_EQ(m_manual.receive(300), std::nullopt);
}

TEST_F(NodeUdpTest, CloseFromTheClientEndsTheChannel) {
    start();
    open(5, kManualPort, 131072);
    sendDatagram(5, "a");
    ASSERT_EQ(m_manual.receive(), "a");
    send(closePacket(5, packet::kUdpKind));
    sendDatagram(5, "b");
    EXPECT_EQ(m_manual.receive(300), std::nullopt) << "data of a closed channel reached the target";
    Bytes p;
    EXPECT_FALSE(m_probe->nextChannelPacket(p, 300)) << "the node answered the close";
    // The id is free again.
    open(5, kManualPort, 131072);
    sendDatagram(5, "c");
    EXPECT_EQ(m_manual.receive(), "c");
}

TEST_F(NodeUdpTest, ATargetNotListeningYetDoesNotEndTheChannel) {
    // A port that was bound once and is free now: datagrams to it are answered with port-unreachable,
    // which the node's socket reports on a later call.
    m_latePort = ManualUdpTarget().port();
    start();
    open(6, kLatePort, 131072);
    sendDatagram(6, "lost");
    m_probe->barrier();
    sendDatagram(6, "lost too");
    m_probe->barrier();
    ManualUdpTarget late(m_latePort);
    ASSERT_EQ(late.port(), m_latePort);
    sendDatagram(6, "found");
    EXPECT_EQ(late.receive(), "found");
    Bytes p;
    EXPECT_FALSE(m_probe->nextChannelPacket(p, 300)) << "the node ended the channel";
}

}  // namespace
}  // namespace testbed::probe
