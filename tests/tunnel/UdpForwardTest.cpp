#include "tunnel_client/forward/UdpForward.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "TunnelTestSupport.h"
#include "jx/core/Digest.h"
#include "jx/core/Timer.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/engine/ReceiveWindow.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/UdpForwardDataChannel.h"
#include "tunnel_client/forward/UdpForwardManager.h"
#include "tunnel_client/forward/udp_channel/UdpChannelServer.h"

namespace tunnel::test {
namespace {

using jx::core::readLE16;
using jx::core::readLE32;
using jx::core::Timer;

// Node messages written byte by byte: kind 3, type, seq (stamped on receipt), channel id, body.
Binary nodeMessage(int type, uint16_t channel, const Binary& body = Binary()) {
    Binary p;
    p.append(uint8_t{3});
    p.append(static_cast<uint8_t>(type));
    jx::core::appendLE32(p, 0);
    jx::core::appendLE16(p, channel);
    p.append(body);
    return p;
}
Binary nodeWindow(uint16_t channel, int32_t grant) {
    Binary body;
    jx::core::appendLE32(body, static_cast<uint32_t>(grant));
    return nodeMessage(5, channel, body);
}
Binary nodeData(uint16_t channel, const Binary& payload) {
    Binary body;
    jx::core::appendLE16(body, static_cast<uint16_t>(payload.length()));
    body.append(payload);
    return nodeMessage(4, channel, body);
}
Binary nodeAck(uint32_t seq) {
    Binary p;
    p.append(uint8_t{1});
    p.append(uint8_t{1});
    jx::core::appendLE32(p, seq);
    return p;
}
Binary sized(int n) {
    Binary b;
    b.resize(n, static_cast<uint8_t>('u'));
    return b;
}

// Records the packets of UDP channels; the fillers a test uses to take up the tunnel's room are kind 9
// and are only counted.
class ChannelUpstream : public IUpstream {
  public:
    void send(const Binary& p) override {
        if (p[0] == packet::kUdp)
            packets.push_back(p);
        last = readLE32(p.data() + 2);
    }
    std::vector<Binary> packets;
    uint32_t last = 0;
};

class UdpForwardTest : public ::testing::Test {
  public:  // the tables below drive the node through these
    void TearDown() override {
        tunnel.reset();
        Timer::resetTestClock();
    }
    void start(const char* keyText = "") {
        tunnel.reset();
        upstream.packets.clear();
        nodeSeq = 0;
        tunnel = std::make_unique<ForwardTunnel>(&selector, jx::net::IpAddress(0x7F000001u), keyText);
        forward = tunnel->udpForwardManager()->add(0);
        ASSERT_NE(forward, nullptr);
        ASSERT_TRUE(tunnel->open("t-1"));
        tunnel->setUpstream(&upstream);
    }
    // Sends one datagram to the forward and runs the selector until the forward has read it.
    void sends(UdpEndpoint& endpoint, const Binary& datagram) {
        ASSERT_TRUE(endpoint.sendTo(datagram, static_cast<uint16_t>(forward->port())));
        const jx::net::Socket& socket = forward->server()->mainChannel()->socket();
        ASSERT_TRUE(pumpUntil(selector, [&] { return !socket.poll(true, false, false, 0); }));
    }
    // The endpoint's first datagram; returns the id of the channel it opened.
    uint16_t opens(UdpEndpoint& endpoint, const Binary& datagram = Binary("hi")) {
        const size_t before = ofType(1).size();
        sends(endpoint, datagram);
        EXPECT_EQ(ofType(1).size(), before + 1);
        return ofType(1).empty() ? 0 : readLE16(ofType(1).back().data() + 6);
    }
    UdpForwardDataChannel* channelOf(const UdpEndpoint& endpoint) const {
        return static_cast<UdpForwardDataChannel*>(forward->server()->find(endpoint.address()));
    }
    void nodeSends(Binary packet) {
        if (packet[0] != 1)
            jx::core::writeLE32(packet.data() + 2, nodeSeq++);
        tunnel->receive(packet);
    }
    void openReply(uint16_t channel, uint8_t result = 1) {
        Binary body;
        body.append(result);
        nodeSends(nodeMessage(2, channel, body));
    }
    // Packets of one type sent for UDP channels (of one channel when given).
    std::vector<Binary> ofType(int type, int channel = -1) const {
        std::vector<Binary> out;
        for (const Binary& p : upstream.packets) {
            if (p[1] == type && (channel < 0 || readLE16(p.data() + 6) == channel))
                out.push_back(p);
        }
        return out;
    }
    std::vector<uint32_t> grantsSent(uint16_t channel) const {
        std::vector<uint32_t> out;
        for (const Binary& p : ofType(5, channel))
            out.push_back(readLE32(p.data() + 8));
        return out;
    }
    // One selector tick, now, ms later on the test clock.
    void tickAfter(int ms) {
        Timer::advanceTestClock(static_cast<uint32_t>(ms));
        selector.runOnce(0);
    }
    // Takes up the tunnel's room with filler packets until not even a close (8 bytes) fits.
    void fillTunnel() {
        for (;;) {
            const int64_t room = tunnel->backups().limit() - tunnel->backups().bytes();
            if (room < 8)
                return;
            Binary filler;
            filler.resize(static_cast<int>(std::min<int64_t>(room - 5, 1 << 20)));
            filler.data()[0] = 9;
            ASSERT_TRUE(tunnel->send(filler));
        }
    }

    jx::net::SocketEventSelector selector{1000};
    ChannelUpstream upstream;
    std::unique_ptr<ForwardTunnel> tunnel;
    UdpForward* forward = nullptr;
    uint32_t nodeSeq = 0;
};

TEST_F(UdpForwardTest, EachEndpointGetsItsOwnChannel) {
    start();
    UdpEndpoint a;
    UdpEndpoint b;
    const uint16_t idA = opens(a, Binary("from a"));
    const uint16_t idB = opens(b, Binary("from b"));
    EXPECT_NE(idA, 0);
    EXPECT_NE(idB, 0);
    EXPECT_NE(idA, idB);
    for (const Binary& open : ofType(1)) {
        ASSERT_EQ(open.length(), 10);
        EXPECT_EQ(readLE16(open.data() + 8), forward->port());
    }
    EXPECT_EQ(grantsSent(idA), std::vector<uint32_t>{static_cast<uint32_t>(kReceiveWindow)});
    EXPECT_EQ(grantsSent(idB), std::vector<uint32_t>{static_cast<uint32_t>(kReceiveWindow)});
    // open, window, data: in that order on each channel, numbered as sent.
    ASSERT_EQ(upstream.packets.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(readLE32(upstream.packets[i].data() + 2), i);
        EXPECT_EQ(upstream.packets[i][1], (std::vector<int>{1, 5, 4})[i % 3]);
    }
    const Binary dataA = ofType(4, idA).at(0);
    EXPECT_EQ(text(Binary(dataA, 10, dataA.length() - 10)), "from a");
    const Binary dataB = ofType(4, idB).at(0);
    EXPECT_EQ(text(Binary(dataB, 10, dataB.length() - 10)), "from b");

    openReply(idA);
    openReply(idB);
    nodeSends(nodeData(idB, Binary("to b")));
    nodeSends(nodeData(idA, Binary("to a")));
    ASSERT_TRUE(pumpUntil(selector, [&] {
        a.read();
        b.read();
        return !a.received.empty() && !b.received.empty();
    }));
    EXPECT_EQ(text(a.received[0]), "to a");
    EXPECT_EQ(text(b.received[0]), "to b");
    EXPECT_EQ(a.senders[0], loopback(static_cast<uint16_t>(forward->port())));
    EXPECT_EQ(b.senders[0], loopback(static_cast<uint16_t>(forward->port())));
}

// A node that sends a whole datagram while any of its credit is left overshoots by up to one datagram
// each time it runs out. That datagram is dropped and counted, as UDP may lose it, and the channel goes
// on: before, it ended the first time (with 1200-byte datagrams, at the 110th). The dropped bytes are
// granted back, so the node's window never shrinks and the stream never stalls.
TEST_F(UdpForwardTest, DatagramsBeyondTheWindowAreDroppedAndTheChannelGoesOn) {
    start();
    RecordingLog log;
    tunnel->setLog(&log);
    // A small window that stays small (the tunnel's budget for growth is taken), so a whole window
    // reaches the endpoint at once without overflowing its receive buffer.
    const int window = 32768;
    forward->setFirstGrant(window);
    ASSERT_TRUE(tunnel->windowBudget()->take(tunnel->windowBudget()->limit()));
    UdpEndpoint a;
    const uint16_t id = opens(a);
    openReply(id);
    const int size = 1200;
    const int total = 300;  // about ten windows
    int64_t credit = 0;
    size_t grantsSeen = 0;
    int sent = 0;
    int overshoots = 0;
    while (sent < total) {
        const std::vector<uint32_t> grants = grantsSent(id);
        for (; grantsSeen < grants.size(); ++grantsSeen)
            credit += static_cast<int32_t>(grants[grantsSeen]);
        if (credit <= 0) {
            // The endpoint is sent what it has, which grants the node more.
            ASSERT_TRUE(pumpUntil(selector, [&] { return grantsSent(id).size() > grantsSeen; }))
                << sent << " sent" << (ofType(3, id).empty() ? "" : ", the channel closed");
            continue;
        }
        for (; credit > 0 && sent < total; ++sent) {
            overshoots += credit < size;
            credit -= size;
            nodeSends(nodeData(id, sized(size)));
        }
        a.read();
    }
    ASSERT_TRUE(pumpUntil(selector,
                          [&] {
                              a.read();
                              return static_cast<int>(a.received.size()) + tunnel->droppedDatagrams() >=
                                     total;
                          }))
        << a.received.size() << " received, " << tunnel->droppedDatagrams() << " dropped";
    EXPECT_GE(overshoots, 8);
    EXPECT_EQ(tunnel->droppedDatagrams(), overshoots);
    EXPECT_EQ(static_cast<int>(a.received.size()), total - overshoots);
    EXPECT_TRUE(ofType(3, id).empty()) << "the channel was closed";
    ASSERT_NE(channelOf(a), nullptr);
    EXPECT_TRUE(channelOf(a)->isConnected());
    const int firstExcess = size - window % size;
    EXPECT_EQ(log.count("[Forward] UDP channel " + std::to_string(id) + ": node sent " +
                        std::to_string(firstExcess) +
                        " bytes beyond its window, datagram dropped (later ones only counted)."),
              1)
        << (log.lines.empty() ? "" : log.lines.back());
    EXPECT_EQ(log.count("UDP channel"), 1) << "once per channel";

    // Still carries datagrams both ways.
    nodeSends(nodeData(id, Binary("to a")));
    ASSERT_TRUE(pumpUntil(selector, [&] {
        a.read();
        return text(a.received.back()) == "to a";
    }));
    const size_t before = ofType(4, id).size();
    sends(a, Binary("from a"));
    EXPECT_EQ(ofType(4, id).size(), before + 1);
}

TEST_F(UdpForwardTest, FirstGrantIsTheForwardsSetting) {
    start();
    forward->setFirstGrant(4 << 20);
    UdpEndpoint a;
    const uint16_t id = opens(a);
    EXPECT_EQ(grantsSent(id), std::vector<uint32_t>{4u << 20});
}

TEST_F(UdpForwardTest, DatagramsBeforeTheTunnelIsReadyAreDropped) {
    tunnel = std::make_unique<ForwardTunnel>(&selector, jx::net::IpAddress(0x7F000001u), "");
    forward = tunnel->udpForwardManager()->add(0);
    ASSERT_NE(forward, nullptr);
    UdpEndpoint a;
    sends(a, Binary("not open"));
    ASSERT_TRUE(tunnel->open("t-1"));
    sends(a, Binary("no node yet"));
    EXPECT_EQ(forward->channelCount(), 0);
    EXPECT_EQ(forward->server()->channelCount(), 0);
    tunnel->setUpstream(&upstream);
    const uint16_t id = opens(a, Binary("ready"));
    ASSERT_EQ(ofType(4, id).size(), 1u);
    EXPECT_EQ(upstream.packets.size(), 3u);
    EXPECT_EQ(text(Binary(ofType(4, id)[0], 10, 5)), "ready");
}

// A loopback socket carries at most 65507 bytes, so the largest datagrams are fed to the channel
// directly.
TEST_F(UdpForwardTest, DatagramsTravelWholeOrNotAtAll) {
    struct Row {
        const char* key;
        int size;
        int dataLength;  // 0: dropped
    };
    const Row rows[] = {
        {"", 65535, 10 + 65535},
        {"forward key", 65535, 0},           // enciphered 65537 bytes
        {"forward key", 65528, 10 + 65529},  // the largest that fits enciphered
        {"forward key", 65529, 0},
        {"", 0, 10},
    };
    for (const Row& row : rows) {
        start(row.key);
        UdpEndpoint a;
        const uint16_t id = opens(a, Binary("x"));  // leaves 65535 of credit
        UdpForwardDataChannel* channel = channelOf(a);
        ASSERT_NE(channel, nullptr);
        Binary datagram = sized(row.size);
        channel->onDatagram(datagram);
        const std::vector<Binary> data = ofType(4, id);
        ASSERT_EQ(data.size(), row.dataLength == 0 ? 1u : 2u) << row.key << " " << row.size;
        if (row.dataLength != 0) {
            EXPECT_EQ(data[1].length(), row.dataLength) << row.key << " " << row.size;
            EXPECT_EQ(readLE16(data[1].data() + 8), row.dataLength - 10);
        } else {
            // The node never sees the bytes, so they are not counted against the channel.
            EXPECT_EQ(channel->credit(), 65535) << row.key << " " << row.size;
        }
    }
}

TEST_F(UdpForwardTest, PayloadIsEncipheredWithThePacketsNumber) {
    start("forward key");
    UdpEndpoint a;
    const uint16_t id = opens(a, Binary("hello"));
    const Binary data = ofType(4, id).at(0);
    const uint32_t seq = readLE32(data.data() + 2);
    EXPECT_EQ(seq, 2u);
    ASSERT_EQ(data.length(), 10 + 9);
    const DataEncryptor encryptor(
        jx::core::md5Hex(jx::core::toUtf8(jx::core::String("forward key") + "t-1")));
    Binary plain;
    ASSERT_TRUE(encryptor.decrypt(plain, Binary(data, 10, 9), seq));
    EXPECT_EQ(text(plain), "hello");

    // And back: the node's payload is deciphered with its packet's number.
    openReply(id);
    Binary cipher;
    ASSERT_TRUE(encryptor.encrypt(cipher, Binary("world"), nodeSeq));
    nodeSends(nodeData(id, cipher));
    ASSERT_TRUE(pumpUntil(selector, [&] {
        a.read();
        return !a.received.empty();
    }));
    EXPECT_EQ(text(a.received[0]), "world");
}

// The channel lends itself 65536 bytes before the node grants anything; datagrams beyond the credit
// are dropped until the node's grants have paid that debt and given more.
TEST_F(UdpForwardTest, CreditFollowsDebtAndGrants) {
    struct Row {
        std::vector<int32_t> grants;
        size_t accepted;  // of two more 4096-byte datagrams
    };
    const Row rows[] = {
        {{}, 0},
        {{65536}, 0},                        // the debt paid, nothing more
        {{65536, 4096}, 1},                  //
        {{60000, 13000}, 1},                 // 7464 beyond the debt
        {{70000, 10000}, 2},                 //
        {{INT32_MIN, INT32_MAX, 69633}, 1},  // a negative grant adds to the debt, past 32 bits
    };
    for (const Row& row : rows) {
        start();
        UdpEndpoint a;
        const uint16_t id = opens(a, sized(4096));
        for (int i = 1; i < 16; ++i)
            sends(a, sized(4096));
        EXPECT_EQ(ofType(4, id).size(), 16u);
        sends(a, sized(1));
        EXPECT_EQ(ofType(4, id).size(), 16u) << "beyond the first 65536 bytes";
        openReply(id);
        for (int32_t grant : row.grants)
            nodeSends(nodeWindow(id, grant));
        sends(a, sized(4096));
        sends(a, sized(4096));
        EXPECT_EQ(ofType(4, id).size(), 16u + row.accepted) << row.grants.size();
    }
}

// A grant goes per quarter of the first window taken (32768 of 131072).
TEST_F(UdpForwardTest, WindowPerQuarterWindowSent) {
    struct Row {
        std::vector<int> datagrams;
        std::vector<uint32_t> windows;
    };
    const Row rows[] = {{{20000, 12768}, {32768}}, {{20000, 20000}, {40000}}, {{20000}, {}}};
    for (const Row& row : rows) {
        start();
        UdpEndpoint a;
        const uint16_t id = opens(a);
        openReply(id);
        for (int size : row.datagrams)
            nodeSends(nodeData(id, sized(size)));
        ASSERT_TRUE(pumpUntil(selector, [&] {
            a.read();
            return a.received.size() == row.datagrams.size();
        }));
        std::vector<uint32_t> windows = grantsSent(id);
        windows.erase(windows.begin());  // the first grant of the open
        EXPECT_EQ(windows, row.windows) << row.datagrams.size();
    }
}

TEST_F(UdpForwardTest, SilentEndpointLosesItsChannelAfterTwoMinutes) {
    start();
    UdpEndpoint a;
    const uint16_t id = opens(a);
    openReply(id);
    tickAfter(119000);
    EXPECT_NE(channelOf(a), nullptr);
    EXPECT_TRUE(ofType(3).empty());
    tickAfter(1000);
    EXPECT_EQ(channelOf(a), nullptr);
    EXPECT_EQ(forward->channelCount(), 0);
    ASSERT_EQ(ofType(3).size(), 1u);
    EXPECT_EQ(ofType(3)[0].length(), 8);
    EXPECT_EQ(readLE16(ofType(3)[0].data() + 6), id);

    // The endpoint's next datagram opens a new channel.
    opens(a, Binary("again"));
    EXPECT_EQ(forward->channelCount(), 1);
    EXPECT_EQ(ofType(1).size(), 2u);
}

TEST_F(UdpForwardTest, NodeEndsChannel) {
    struct Row {
        const char* name;
        const char* key;
        std::function<void(UdpForwardTest&, uint16_t)> node;
    };
    const Row rows[] = {
        {"refused open", "", [](UdpForwardTest& t, uint16_t id) { t.openReply(id, 0); }},
        {"close", "",
         [](UdpForwardTest& t, uint16_t id) {
             t.openReply(id);
             t.nodeSends(nodeMessage(3, id));
         }},
        {"undecipherable data", "k",
         [](UdpForwardTest& t, uint16_t id) {
             t.openReply(id);
             t.nodeSends(nodeData(id, Binary("1234567")));  // not 8n + 1 bytes
         }},
    };
    for (const Row& row : rows) {
        start(row.key);
        UdpEndpoint a;
        const uint16_t id = opens(a);
        row.node(*this, id);
        EXPECT_NE(channelOf(a), nullptr) << row.name << ": ends on the next tick";
        tickAfter(1000);
        EXPECT_EQ(channelOf(a), nullptr) << row.name;
        tickAfter(1000);
        ASSERT_EQ(ofType(3).size(), 1u) << row.name;
        EXPECT_EQ(readLE16(ofType(3)[0].data() + 6), id);
    }
}

TEST_F(UdpForwardTest, ResetEndsChannelsWithoutMessages) {
    start();
    UdpEndpoint a;
    UdpEndpoint b;
    opens(a);
    opens(b);
    const size_t sent = upstream.packets.size();
    tunnel->reset();
    EXPECT_EQ(forward->channelCount(), 0);
    EXPECT_EQ(forward->server()->channelCount(), 0);
    tickAfter(1000);
    EXPECT_EQ(upstream.packets.size(), sent);
}

TEST_F(UdpForwardTest, EachPortOnce) {
    start();
    const int port = forward->port();
    EXPECT_EQ(tunnel->udpForwardManager()->add(port), nullptr);  // this manager has it
    ForwardTunnel other(&selector, jx::net::IpAddress(0x7F000001u), "");
    EXPECT_EQ(other.udpForwardManager()->add(port), nullptr);  // another manager's socket has it
    UdpEndpoint plain;
    EXPECT_EQ(other.udpForwardManager()->add(plain.address().port()), nullptr);  // any socket
    EXPECT_NE(other.udpForwardManager()->add(0), nullptr);
}

// 64 MiB unacknowledged: the open, grants and close of a channel wait and go out in order once an
// acknowledgement frees room; datagrams meanwhile are dropped, not queued.
TEST_F(UdpForwardTest, BackPressureDelaysMessagesAndDropsDatagrams) {
    start();
    fillTunnel();
    UdpEndpoint a;
    sends(a, Binary("dropped"));
    UdpForwardDataChannel* channel = channelOf(a);
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(upstream.packets.empty());
    EXPECT_EQ(channel->credit(), 65536);
    sends(a, Binary("dropped too"));

    nodeSends(nodeAck(upstream.last));
    ASSERT_EQ(upstream.packets.size(), 2u);
    EXPECT_EQ(upstream.packets[0][1], 1);
    EXPECT_EQ(upstream.packets[1][1], 5);
    const uint16_t id = readLE16(upstream.packets[0].data() + 6);
    sends(a, Binary("goes"));
    ASSERT_EQ(ofType(4, id).size(), 1u);
    EXPECT_EQ(text(Binary(ofType(4, id)[0], 10, 4)), "goes");

    // The channel ends while the tunnel is full: its close waits with the forward.
    fillTunnel();
    tickAfter(UdpForward::kIdleTimeoutMs);
    EXPECT_EQ(channelOf(a), nullptr);
    EXPECT_TRUE(ofType(3).empty());
    nodeSends(nodeAck(upstream.last));
    ASSERT_EQ(ofType(3, id).size(), 1u);
    EXPECT_EQ(upstream.packets.back()[1], 3);
}

}  // namespace
}  // namespace tunnel::test
