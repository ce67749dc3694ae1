#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "TcpTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"

namespace {

using jx::async::SocketReactor;
using jx::async::TcpSocket;
using jx::async::test::runToIdle;
using jx::async::test::runUntil;
using jx::core::Binary;

// More than loopback buffers hold, so a send to a peer that does not read stays pending.
constexpr int kStuckSize = 32 * 1024 * 1024;

// Reads until the end of the stream; returns the byte count and what the last read returned
// (0: orderly end, -1: reset or error).
struct PeerEnd {
    long long bytes = 0;
    int last = 1;
};

PeerEnd readToEnd(jx::net::Socket& peer) {
    PeerEnd end;
    Binary chunk;
    chunk.resize(65536);
    while (peer.poll(true, false, false, 5000)) {
        end.last = peer.recv(chunk, 0, chunk.length());
        if (end.last <= 0)
            break;
        end.bytes += end.last;
    }
    return end;
}

class TcpSocketCloseTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(jx::async::test::connectPair(reactor, mine, peer)); }
    void TearDown() override { EXPECT_TRUE(runToIdle(reactor)); }

    std::function<void()> note(const std::string& event) {
        return [this, event] { events.push_back(event); };
    }
    void startSend(int size) {
        mine.send(
            jx::async::test::pattern(size),
            [this](bool ok) { events.push_back(ok ? "send:true" : "send:false"); }, -1);
    }
    void startRecv() {
        mine.recv(
            100, [this](Binary& data) { events.push_back("recv:" + std::to_string(data.length())); }, -1);
    }
    bool runUntilClosed(size_t eventCount) {
        return runUntil(
            reactor, [&] { return events.size() >= eventCount && mine.idle(); }, 10000);
    }

    SocketReactor reactor{10};
    TcpSocket mine{&reactor};
    jx::net::Socket peer;
    std::vector<std::string> events;
};

TEST_F(TcpSocketCloseTest, ShutdownLetsAPendingSendFinishThenEndsTheStreamInOrder) {
    startSend(kStuckSize);
    reactor.runOnce(1);
    mine.shutdown(note("closed"));
    EXPECT_FALSE(mine.idle());
    PeerEnd end;
    std::thread reader([&] { end = readToEnd(peer); });
    EXPECT_TRUE(runUntilClosed(2));
    reader.join();
    EXPECT_EQ(events, (std::vector<std::string>{"send:true", "closed"}));
    EXPECT_EQ(end.bytes, kStuckSize);
    EXPECT_EQ(end.last, 0);
    EXPECT_FALSE(mine.isValid());
}

TEST_F(TcpSocketCloseTest, ShutdownCancelsAPendingReceive) {
    startRecv();
    mine.shutdown(note("closed"));
    EXPECT_TRUE(runUntilClosed(2));
    EXPECT_EQ(events, (std::vector<std::string>{"recv:0", "closed"}));
    EXPECT_EQ(readToEnd(peer).last, 0);
}

TEST_F(TcpSocketCloseTest, DisconnectFailsPendingReceiveAndSendBeforeItsWaiterAndResets) {
    startRecv();
    startSend(kStuckSize);
    reactor.runOnce(1);
    mine.disconnect(note("closed"));
    EXPECT_TRUE(runUntilClosed(3));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), "closed");
    EXPECT_NE(std::find(events.begin(), events.end(), "recv:0"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "send:false"), events.end());
    EXPECT_EQ(readToEnd(peer).last, -1);
}

TEST_F(TcpSocketCloseTest, CloseCalledTwiceAnswersBothOnceAfterOneClose) {
    mine.shutdown(note("first"));
    mine.shutdown(note("second"));
    EXPECT_TRUE(runUntilClosed(2));
    for (int i = 0; i < 3; ++i)
        reactor.runOnce(0);
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(readToEnd(peer).last, 0);
}

TEST_F(TcpSocketCloseTest, DisconnectUpgradesAShutdownStuckBehindASend) {
    startSend(kStuckSize);
    reactor.runOnce(1);
    mine.shutdown(note("shutdown"));
    for (int i = 0; i < 5; ++i)
        reactor.runOnce(1);
    EXPECT_TRUE(events.empty());  // the send is still going
    mine.disconnect(note("disconnect"));
    EXPECT_TRUE(runUntilClosed(3));
    EXPECT_EQ(events, (std::vector<std::string>{"send:false", "shutdown", "disconnect"}));
    EXPECT_EQ(readToEnd(peer).last, -1);
}

TEST_F(TcpSocketCloseTest, ShutdownAfterDisconnectOnlyWaitsForIt) {
    mine.disconnect(note("disconnect"));
    mine.shutdown(note("shutdown"));
    EXPECT_TRUE(runUntilClosed(2));
    EXPECT_EQ(events, (std::vector<std::string>{"disconnect", "shutdown"}));
    EXPECT_EQ(readToEnd(peer).last, -1);
}

TEST_F(TcpSocketCloseTest, CloseOfAClosedSocketIsAnsweredLater) {
    mine.disconnect(nullptr);
    EXPECT_TRUE(runUntilClosed(0));
    mine.shutdown(note("again"));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(runUntil(reactor, [&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{"again"});
}

}  // namespace
