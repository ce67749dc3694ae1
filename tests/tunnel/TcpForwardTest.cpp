#include "tunnel_client/forward/TcpForward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "TunnelTestSupport.h"
#include "jx/core/Digest.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/engine/ReceiveWindow.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForwardDataChannel.h"
#include "tunnel_client/forward/TcpForwardManager.h"

namespace tunnel::test {
namespace {

using jx::core::readLE16;
using jx::core::readLE32;

// Node messages written byte by byte: kind 2, type, seq (stamped on receipt), channel id, body.
Binary nodeMessage(int type, uint16_t channel, const std::string& body = "") {
    Binary p;
    p.append(uint8_t{2});
    p.append(static_cast<uint8_t>(type));
    jx::core::appendLE32(p, 0);
    jx::core::appendLE16(p, channel);
    p.append(Binary(body));
    return p;
}
Binary nodeWindow(uint16_t channel, int32_t grant) {
    Binary body;
    jx::core::appendLE32(body, static_cast<uint32_t>(grant));
    return nodeMessage(5, channel, body.toStdString());
}
Binary nodeData(uint16_t channel, const std::string& payload) {
    Binary body;
    jx::core::appendLE16(body, static_cast<uint16_t>(payload.size()));
    return nodeMessage(4, channel, body.toStdString() + payload);
}
Binary nodeAck(uint32_t seq) {
    Binary p;
    p.append(uint8_t{1});
    p.append(uint8_t{1});
    jx::core::appendLE32(p, seq);
    return p;
}

class TcpForwardTest : public ::testing::Test {
  public:  // the tables below drive the node through these
    void TearDown() override { jx::core::Timer::resetTestClock(); }
    void start(const char* keyText = "") {
        upstream.packets.clear();
        nodeSeq = 0;
        tunnel = std::make_unique<ForwardTunnel>(&selector, jx::net::IpAddress(0x7F000001u), keyText);
        forward = tunnel->tcpForwardManager()->add(0);
        ASSERT_NE(forward, nullptr);
        ASSERT_TRUE(tunnel->open("t-1"));
        tunnel->setUpstream(&upstream);
    }
    // The application connects; returns once the forward made a channel of it.
    std::unique_ptr<AppSocket> connect(int recvBuffer = 0) {
        const int before = forward->channelCount();
        auto app = std::make_unique<AppSocket>(static_cast<uint16_t>(forward->port()), recvBuffer);
        EXPECT_TRUE(pumpUntil(selector, [&] { return forward->channelCount() == before + 1; }));
        channel = readLE16(upstream.packets.back().data() + 6);
        return app;
    }
    void nodeSends(Binary packet) {
        if (packet[0] != 1)
            jx::core::writeLE32(packet.data() + 2, nodeSeq++);
        tunnel->receive(packet);
        pumpFor(selector, 20);
    }
    // Data messages of at most 16384 bytes, numbered in order, then one selector pass.
    void nodeSendsAll(const std::string& payload) {
        for (size_t at = 0; at < payload.size(); at += 16384) {
            Binary packet = nodeData(channel, payload.substr(at, 16384));
            jx::core::writeLE32(packet.data() + 2, nodeSeq++);
            tunnel->receive(packet);
        }
        pumpFor(selector, 20);
    }
    void openReply(uint8_t result = 1) {
        Binary body;
        body.append(result);
        nodeSends(nodeMessage(2, channel, body.toStdString()));
    }
    std::vector<Binary> sentOfType(int type) const {
        std::vector<Binary> out;
        for (const Binary& p : upstream.packets) {
            if (p[0] == 2 && p[1] == type)
                out.push_back(p);
        }
        return out;
    }
    size_t payloadBytesSent() const {
        size_t n = 0;
        for (const Binary& p : sentOfType(4))
            n += readLE16(p.data() + 8);
        return n;
    }
    std::string appReads(AppSocket& app, size_t bytes, int timeoutMs = 3000) {
        std::string got;
        pumpUntil(
            selector,
            [&] {
                got += app.read();
                return got.size() >= bytes || app.eof || app.reset;
            },
            timeoutMs);
        return got;
    }

    jx::net::SocketEventSelector selector{1000};
    RecordingUpstream upstream;
    std::unique_ptr<ForwardTunnel> tunnel;
    TcpForward* forward = nullptr;
    uint16_t channel = 0;
    uint32_t nodeSeq = 0;
};

TEST_F(TcpForwardTest, OpenAnnouncesPortAndGrantsFirstWindow) {
    start();
    auto app = connect();
    ASSERT_EQ(upstream.packets.size(), 2u);
    const Binary& open = upstream.packets[0];
    ASSERT_EQ(open.length(), 10);
    EXPECT_EQ(open[0], 2);
    EXPECT_EQ(open[1], 1);
    EXPECT_EQ(readLE32(open.data() + 2), 0u);
    EXPECT_NE(channel, 0);
    EXPECT_EQ(readLE16(open.data() + 8), forward->port());
    const Binary& window = upstream.packets[1];
    ASSERT_EQ(window.length(), 12);
    EXPECT_EQ(window[1], 5);
    EXPECT_EQ(readLE32(window.data() + 2), 1u);
    EXPECT_EQ(readLE16(window.data() + 6), channel);
    EXPECT_EQ(readLE32(window.data() + 8), static_cast<uint32_t>(kReceiveWindow));
}

TEST_F(TcpForwardTest, HelloDataMessage) {
    struct Row {
        const char* key;
        int length;
    };
    for (const Row& row : {Row{"", 15}, Row{"forward key", 19}}) {
        start(row.key);
        auto app = connect();
        app->write("hello");
        ASSERT_TRUE(pumpUntil(selector, [&] { return !sentOfType(4).empty(); })) << row.key;
        const Binary data = sentOfType(4)[0];
        ASSERT_EQ(data.length(), row.length) << row.key;
        EXPECT_EQ(readLE32(data.data() + 2), 2u);
        EXPECT_EQ(readLE16(data.data() + 6), channel);
        EXPECT_EQ(readLE16(data.data() + 8), row.length - 10);
        Binary payload(data, 10, row.length - 10);
        if (*row.key) {
            const DataEncryptor encryptor(
                jx::core::md5Hex(jx::core::toUtf8(jx::core::String(row.key) + "t-1")));
            Binary plain;
            ASSERT_TRUE(encryptor.decrypt(plain, payload, 2));
            payload = plain;
        }
        EXPECT_EQ(text(payload), "hello") << row.key;
        tunnel.reset();
    }
}

TEST_F(TcpForwardTest, ReadCreditFollowsDebtAndGrants) {
    struct Row {
        std::vector<int32_t> grants;
        size_t sent;
    };
    const Row rows[] = {
        {{}, 8192},
        {{20000}, 20000},           // 11808 beyond the debt
        {{5000}, 8192},             // debt down to 3192
        {{5000, 3192}, 8192},       // debt paid, nothing more
        {{5000, 3192, 100}, 8292},  // now it counts
        // A negative grant adds to the debt, even one that takes it past 32 bits.
        {{INT32_MIN, INT32_MAX, 8293}, 8292},
    };
    for (const Row& row : rows) {
        start();
        auto app = connect();
        app->write(std::string(40000, 'a'));
        pumpFor(selector, 50);
        openReply();
        for (int32_t grant : row.grants)
            nodeSends(nodeWindow(channel, grant));
        pumpFor(selector, 50);
        EXPECT_EQ(payloadBytesSent(), row.sent) << row.grants.size();
        for (const Binary& p : sentOfType(4))
            EXPECT_LE(readLE16(p.data() + 8), 16384);
        tunnel.reset();
    }
}

// The application's socket is read in large pieces, yet the node never gets more than its grants allow
// (the 8192 bytes lent at the start, then what it granted), in data messages of at most 8192 bytes that
// carry the stream in order.
TEST_F(TcpForwardTest, LargeReadsStayWithinTheGrants) {
    struct Row {
        const char* name;
        std::vector<int32_t> grants;
    };
    const Row rows[] = {
        {"none", {}},
        {"all_at_once", {300000}},
        {"small_steps", std::vector<int32_t>(40, 3000)},
        {"large_steps", {70000, 70000, 70000}},
    };
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 253);
    for (const Row& row : rows) {
        start();
        auto app = connect();
        openReply();
        ASSERT_EQ(app->write(data), data.size()) << row.name;
        pumpFor(selector, 50);
        int64_t allowed = TcpForwardDataChannel::kInitialCredit;
        int64_t granted = 0;
        EXPECT_EQ(payloadBytesSent(), static_cast<size_t>(allowed)) << row.name;
        for (int32_t grant : row.grants) {
            nodeSends(nodeWindow(channel, grant));
            granted += grant;
            allowed = std::min<int64_t>(std::max<int64_t>(granted, allowed), data.size());
            ASSERT_EQ(payloadBytesSent(), static_cast<size_t>(allowed)) << row.name << " after " << granted;
        }
        std::string carried;
        for (const Binary& p : sentOfType(4)) {
            const int length = readLE16(p.data() + 8);
            EXPECT_LE(length, 8192) << row.name;
            carried.append(reinterpret_cast<const char*>(p.data()) + 10, static_cast<size_t>(length));
        }
        EXPECT_TRUE(carried == data.substr(0, carried.size())) << row.name;
        tunnel.reset();
    }
}

TEST_F(TcpForwardTest, DataBeforeOpenReplyIsDropped) {
    start();
    auto app = connect();
    nodeSends(nodeData(channel, "early"));
    EXPECT_EQ(appReads(*app, 5, 200), "");
    openReply();
    nodeSends(nodeData(channel, "late"));
    EXPECT_EQ(appReads(*app, 4), "late");
}

// A grant goes per quarter of the first window written (32768 of 131072).
TEST_F(TcpForwardTest, WindowPerQuarterWindowWritten) {
    struct Row {
        std::vector<int> pieces;
        std::vector<uint32_t> windows;
    };
    const Row rows[] = {{{16384, 16384}, {32768}}, {{20000, 20000}, {40000}}, {{20000}, {}}};
    for (const Row& row : rows) {
        start();
        auto app = connect();
        openReply();
        size_t total = 0;
        for (int piece : row.pieces) {
            nodeSends(nodeData(channel, std::string(static_cast<size_t>(piece), 'd')));
            total += static_cast<size_t>(piece);
        }
        EXPECT_EQ(appReads(*app, total).size(), total);
        std::vector<uint32_t> windows;
        for (const Binary& p : sentOfType(5))
            windows.push_back(readLE32(p.data() + 8));
        windows.erase(windows.begin());  // the first grant of the open
        EXPECT_EQ(windows, row.windows) << row.pieces.size();
        tunnel.reset();
    }
}

TEST_F(TcpForwardTest, FirstGrantIsTheForwardsSettingLaterOnesReturnWrites) {
    for (const int first : {kReceiveWindow, 32768, 4 << 20}) {
        start();
        forward->setFirstGrant(first);
        auto app = connect();
        openReply();
        // A grant is due once a quarter of the window (at least 16384) was written.
        const int step = std::max(16384, first / 4);
        for (int sent = 0; sent < step; sent += 16384)
            nodeSends(nodeData(channel, std::string(16384, (sent / 16384) % 2 ? 'e' : 'd')));
        EXPECT_EQ(appReads(*app, static_cast<size_t>(step)).size(), static_cast<size_t>(step));
        std::vector<uint32_t> windows;
        for (const Binary& p : sentOfType(5))
            windows.push_back(readLE32(p.data() + 8));
        EXPECT_EQ(windows, (std::vector<uint32_t>{static_cast<uint32_t>(first), static_cast<uint32_t>(step)}))
            << first;
        tunnel.reset();
    }
}

// The node here sends as fast as its grants allow and only then lets the loop run, so a large first
// window is really used; the grants that come back must keep the stream going without ever letting the
// node have more than the largest window beyond what the application was given.
TEST_F(TcpForwardTest, LargeWindowCarriesTheStreamIntact) {
    const int64_t window = 4 << 20;
    const size_t total = 16u << 20;
    std::string data(total, '\0');
    for (size_t i = 0; i < total; ++i)
        data[i] = static_cast<char>((i * 13 + i / 16384) % 251);
    start();
    forward->setFirstGrant(static_cast<int>(window));
    auto app = connect();
    openReply();

    int64_t granted = 0;  // beyond the first window
    size_t sent = 0;
    size_t windowsSeen = 1;  // the first one
    auto collectGrants = [&] {
        const std::vector<Binary> windows = sentOfType(5);
        for (; windowsSeen < windows.size(); ++windowsSeen)
            granted += readLE32(windows[windowsSeen].data() + 8);
    };
    int64_t mostInFlight = 0;
    std::string got;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < total && std::chrono::steady_clock::now() < limit) {
        collectGrants();
        // Grants return bytes written to the application (never more than the node sent) plus what
        // the window grew by.
        ASSERT_LE(window + granted, static_cast<int64_t>(sent) + ReceiveWindow::kMaxWindow);
        while (sent < total && static_cast<int64_t>(sent) < window + granted) {
            const size_t piece =
                std::min<size_t>({16384, total - sent, static_cast<size_t>(window + granted - sent)});
            Binary packet = nodeData(channel, data.substr(sent, piece));
            jx::core::writeLE32(packet.data() + 2, nodeSeq++);
            tunnel->receive(packet);
            sent += piece;
        }
        mostInFlight = std::max(mostInFlight, static_cast<int64_t>(sent) - granted);
        selector.runOnce(1);
        got += app->read();
    }
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
    collectGrants();
    EXPECT_GT(mostInFlight, 131072);  // the large window was used
    // Every byte written to the application is granted back, less a last step not yet reached.
    EXPECT_LE(window + granted, static_cast<int64_t>(total) + ReceiveWindow::kMaxWindow);
    EXPECT_LT(static_cast<int64_t>(total) - granted, 16384);
}

// A node that ignores its window, to an application that does not read: before, every byte was queued
// in the client (gigabytes, then an assertion). Now the channel ends at the first byte beyond the grants
// and the tunnel goes on carrying the others.
TEST_F(TcpForwardTest, DataBeyondTheWindowEndsOnlyThatChannel) {
    start();
    RecordingLog log;
    tunnel->setLog(&log);
    auto stalled = connect(4096);
    const uint16_t flooded = channel;
    openReply();
    auto app = connect();
    const uint16_t other = channel;
    openReply();
    // What the system's socket buffers take on the way to the application counts as read, so the node
    // keeps sending until it is over the window: at most the largest window plus those buffers.
    channel = flooded;
    const std::string megabyte(1 << 20, 'f');
    const std::string overWindow = "TCP channel " + std::to_string(flooded) + ": node sent ";
    for (int i = 0; i < 64 && log.count(overWindow) == 0; ++i)
        nodeSendsAll(megabyte);
    EXPECT_EQ(log.count(overWindow), 1);
    EXPECT_EQ(log.count("bytes beyond its window, closed."), 1);
    ASSERT_TRUE(pumpUntil(selector, [&] {
        stalled->read();
        return stalled->reset;
    }));
    ASSERT_TRUE(pumpUntil(selector, [&] {
        for (const Binary& p : sentOfType(3)) {
            if (readLE16(p.data() + 6) == flooded)
                return true;
        }
        return false;
    }));
    // The other connection still works both ways.
    channel = other;
    nodeSends(nodeData(other, "still here"));
    EXPECT_EQ(appReads(*app, 10), "still here");
    app->write("ping");
    ASSERT_TRUE(pumpUntil(selector, [&] {
        const std::vector<Binary> data = sentOfType(4);
        return !data.empty() && readLE16(data.back().data() + 6) == other;
    }));
    EXPECT_EQ(forward->channelCount(), 1);
}

TEST_F(TcpForwardTest, NodeEndsConnection) {
    struct Row {
        const char* name;
        std::function<void(TcpForwardTest&)> node;
        bool reset;
        std::string data;
    };
    const Row rows[] = {
        {"refused open", [](TcpForwardTest& t) { t.openReply(0); }, true, ""},
        {"close after data",
         [](TcpForwardTest& t) {
             t.openReply();
             t.nodeSends(nodeData(t.channel, "bye"));
             t.nodeSends(nodeMessage(3, t.channel));
         },
         false, "bye"},
        {"undecryptable data",
         [](TcpForwardTest& t) {
             t.openReply();
             t.nodeSends(nodeData(t.channel, "1234567"));  // not 8n + 1 bytes
         },
         true, ""},
    };
    for (const Row& row : rows) {
        start(std::string(row.name) == "undecryptable data" ? "k" : "");
        auto app = connect();
        row.node(*this);
        const std::string got = appReads(*app, 1 << 20);
        EXPECT_EQ(got, row.data) << row.name;
        EXPECT_EQ(app->reset, row.reset) << row.name;
        EXPECT_EQ(app->eof, !row.reset) << row.name;
        // Whatever ended it, the node hears a close.
        ASSERT_TRUE(pumpUntil(selector, [&] { return !sentOfType(3).empty(); })) << row.name;
        EXPECT_EQ(sentOfType(3)[0].length(), 8);
        tunnel.reset();
    }
}

// More than the application's receive window, little enough to fit our side's send buffer: at the
// close, part of it still waits in our socket.
std::string responseOverTheWindow() {
    std::string text(12000, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Neither end's close may cost the application bytes the node sent for it.
TEST_F(TcpForwardTest, ClosesKeepWhatTheNodeSent) {
    struct Row {
        const char* name;
        std::function<void(TcpForwardTest&, AppSocket&)> close;
        std::string tail;  // sent by the node after the close
    };
    const Row rows[] = {
        // The application sent more than the channel read: closing with those bytes unread would
        // reset the connection and drop the queued response.
        {"node closes, application bytes unread",
         [](TcpForwardTest& t, AppSocket& app) {
             app.write(std::string(3 * TcpForwardDataChannel::kInitialCredit, 'q'));
             pumpFor(t.selector, 50);
             t.nodeSends(nodeMessage(3, t.channel));
         },
         ""},
        // The node hears the close at once; what it sent before it saw the close still arrives.
        {"application half-closes",
         [](TcpForwardTest& t, AppSocket& app) {
             app.write("request");
             app.shutdownWrite();
             ASSERT_TRUE(pumpUntil(t.selector, [&] { return !t.sentOfType(3).empty(); }));
         },
         "in flight"},
    };
    const std::string response = responseOverTheWindow();
    for (const Row& row : rows) {
        start();
        auto app = connect(4096);
        openReply();
        nodeSendsAll(response);
        row.close(*this, *app);
        if (!row.tail.empty())
            nodeSends(nodeData(channel, row.tail));
        // The lingers run out on the test clock, each acted on by the tick it brings: once before the
        // application reads, once after.
        jx::core::Timer::advanceTestClock(TcpForwardDataChannel::kLingerMs);
        pumpFor(selector, 20);
        const std::string got = appReads(*app, SIZE_MAX, 10000);
        EXPECT_TRUE(got == response + row.tail) << row.name << ": " << got.size() << " bytes";
        EXPECT_TRUE(app->eof) << row.name;
        EXPECT_FALSE(app->reset) << row.name;
        jx::core::Timer::advanceTestClock(TcpForwardDataChannel::kLingerMs);
        EXPECT_TRUE(pumpUntil(selector, [&] { return forward->channelCount() == 0; })) << row.name;
        tunnel.reset();
    }
}

// Once both streams have ended (the application's, then the node's close), nothing is left to wait for:
// the connection closes at once, without a tick (the clock is held) or the linger.
TEST_F(TcpForwardTest, NodesAnswerToTheApplicationsCloseEndsTheConnectionAtOnce) {
    jx::core::Timer::holdTestClock();
    start();
    auto app = connect();
    openReply();
    app->write("request");
    app->shutdownWrite();
    ASSERT_TRUE(pumpUntil(selector, [&] { return !sentOfType(3).empty(); }));
    nodeSends(nodeData(channel, "answer"));
    nodeSends(nodeMessage(3, channel));
    EXPECT_EQ(appReads(*app, SIZE_MAX), "answer");
    EXPECT_TRUE(app->eof);
    EXPECT_FALSE(app->reset);
    EXPECT_TRUE(pumpUntil(selector, [&] { return forward->channelCount() == 0; }));
}

TEST_F(TcpForwardTest, ApplicationCloseSendsClose) {
    start();
    auto app = connect();
    app.reset();
    ASSERT_TRUE(pumpUntil(selector, [&] { return !sentOfType(3).empty(); }));
    const Binary close = sentOfType(3)[0];
    ASSERT_EQ(close.length(), 8);
    EXPECT_EQ(readLE16(close.data() + 6), channel);
}

TEST_F(TcpForwardTest, ConnectionsBeforeTheTunnelOpensEndAtOnce) {
    tunnel = std::make_unique<ForwardTunnel>(&selector, jx::net::IpAddress(0x7F000001u), "");
    forward = tunnel->tcpForwardManager()->add(0);
    ASSERT_NE(forward, nullptr);
    AppSocket notOpen(static_cast<uint16_t>(forward->port()));
    ASSERT_TRUE(pumpUntil(selector, [&] {
        notOpen.read();
        return notOpen.eof || notOpen.reset;
    }));
    EXPECT_TRUE(upstream.packets.empty());
    EXPECT_EQ(forward->channelCount(), 0);
}

// Between two node connections (a switch, or a move for bandwidth) the tunnel lives on: a connection
// made then waits and goes on once a node is bound again.
TEST_F(TcpForwardTest, ConnectionMadeBetweenTwoNodesGoesOutWithTheNextBind) {
    start();
    tunnel->setUpstream(nullptr);
    AppSocket app(static_cast<uint16_t>(forward->port()));
    ASSERT_TRUE(pumpUntil(selector, [&] { return forward->channelCount() == 1; }));
    app.write("waiting");
    pumpFor(selector, 50);
    EXPECT_FALSE(app.eof || app.reset);
    EXPECT_TRUE(upstream.packets.empty());

    tunnel->sendBackups(&upstream);
    tunnel->setUpstream(&upstream);
    ASSERT_EQ(sentOfType(1).size(), 1u);
    channel = readLE16(sentOfType(1)[0].data() + 6);
    openReply();
    ASSERT_EQ(sentOfType(4).size(), 1u);
    EXPECT_EQ(Binary(sentOfType(4)[0].data() + 10, 7).toStdString(), "waiting");
    nodeSendsAll("answer");
    EXPECT_EQ(appReads(app, 6), "answer");
}

TEST_F(TcpForwardTest, EachPortOnce) {
    start();
    EXPECT_EQ(tunnel->tcpForwardManager()->add(forward->port()), nullptr);
    ForwardTunnel other(&selector, jx::net::IpAddress(0x7F000001u), "");
    EXPECT_EQ(other.tcpForwardManager()->add(forward->port()), nullptr);  // in use
}

// When the tunnel is gone for good the application must see an error, never an orderly end.
TEST_F(TcpForwardTest, TunnelGoneResetsConnections) {
    struct Row {
        const char* name;
        std::function<void(TcpForwardTest&)> end;
    };
    const Row rows[] = {
        {"reset", [](TcpForwardTest& t) { t.tunnel->reset(); }},
        {"destroyed", [](TcpForwardTest& t) { t.tunnel.reset(); }},
    };
    for (const Row& row : rows) {
        start();
        auto app = connect();
        openReply();
        nodeSends(nodeData(channel, "partial"));
        EXPECT_EQ(appReads(*app, 7), "partial");
        row.end(*this);
        appReads(*app, 1);
        EXPECT_TRUE(app->reset) << row.name;
        EXPECT_FALSE(app->eof) << row.name;
        if (tunnel) {
            EXPECT_EQ(forward->channelCount(), 0) << row.name;
        }
        tunnel.reset();
    }
}

// 64 MiB unacknowledged: the channel stops reading its application instead of dropping bytes, and goes
// on when acknowledgements free room. Every byte arrives once, in order.
TEST_F(TcpForwardTest, BackPressureKeepsEveryByte) {
    class Collector : public IUpstream {
      public:
        explicit Collector(RecordingUpstream* others) : others(others) {}
        // Data payloads are kept as one stream; everything else is recorded as usual.
        void send(const Binary& p) override {
            if (p[0] == 2 && p[1] == 4) {
                stream.append(reinterpret_cast<const char*>(p.data()) + 10, readLE16(p.data() + 8));
            } else {
                others->send(p);
            }
            last = readLE32(p.data() + 2);
        }
        RecordingUpstream* others;
        std::string stream;
        uint32_t last = 0;
    } collector(&upstream);
    start();
    tunnel->setUpstream(&collector);
    auto app = connect();
    openReply();
    nodeSends(nodeWindow(channel, 0x7FFFFFFF));

    const size_t total = 66u << 20;
    std::string data(total, '\0');
    for (size_t i = 0; i < total; ++i)
        data[i] = static_cast<char>((i * 7 + i / 65536) % 251);
    size_t written = 0;
    // Counted cycles rather than time: a loaded machine slows the test down but cannot make it see a
    // stall that is not there.
    auto push = [&](int cycles) {
        for (int i = 0; i < cycles; ++i) {
            written += app->write(data, written);
            selector.runOnce(1);
        }
    };
    // Push until the stream has stopped growing for a few rounds (bounded in time).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int quiet = 0; quiet < 3 && std::chrono::steady_clock::now() < limit;) {
        const size_t before = collector.stream.size();
        push(100);
        quiet = collector.stream.size() == before ? quiet + 1 : 0;
    }
    EXPECT_LT(collector.stream.size(), total);
    EXPECT_GT(tunnel->backups().bytes(), (63 << 20));
    const size_t stalled = collector.stream.size();
    push(200);
    EXPECT_EQ(collector.stream.size(), stalled);  // nothing dropped, nothing more taken

    while (collector.stream.size() < total && std::chrono::steady_clock::now() < limit) {
        nodeSends(nodeAck(collector.last));
        push(50);
    }
    ASSERT_EQ(collector.stream.size(), total);
    EXPECT_TRUE(collector.stream == data);
}

}  // namespace
}  // namespace tunnel::test
