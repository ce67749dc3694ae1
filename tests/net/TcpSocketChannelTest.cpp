/*
 * Checks the life of a TCP channel: reading by credit, queued sending, and the different ways it
 * can end. The peer is a plain socket driven by the test, while the channel acts when the selector
 * runs and its timers follow the test clock. Callbacks add up bytes and append "closed;" or
 * "timeout;" to events, so one string comparison checks both the order and the number of endings.
 * shutdown sends the queue first, disconnect drops it and resets the peer, and close ends at once
 * without a callback.
 */
#include "jx/net/TcpSocketChannel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "NetTestSupport.h"
#include "jx/core/Timer.h"

namespace {

using jx::core::Binary;
using jx::core::Timer;
using jx::net::Socket;
using jx::net::SocketEventSelector;
using jx::net::TcpSocketChannel;
using jx::net::test::readSome;
using jx::net::test::runUntil;
using State = TcpSocketChannel::State;

Binary pattern(int n) {
    Binary b;
    b.resize(n);
    // The values run 3, 10, 17 and so on. As 7 is odd, all 256 byte values appear before the
    // pattern repeats, so a lost or moved byte shows up in a comparison.
    for (int i = 0; i < n; ++i)
        b.data()[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// A channel on one end of a loopback connection; the test holds the other end as a plain socket.
class TcpSocketChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Socket mine;
        jx::net::test::tcpPair(peer, mine);
        channel = std::make_unique<TcpSocketChannel>(&mine, &selector);
        // The channel has taken the descriptor out of mine, which matters because mine ends with
        // this method.
        EXPECT_FALSE(mine.isValid());
        channel->onReceived = [this](Binary& data) {
            received.append(data);
            ++reads;
            maxRead = std::max(maxRead, data.length());
        };
        channel->onSent = [this](int n) { sent += n; };
        channel->onClosed = [this] { events += "closed;"; };
        channel->onTimeout = [this] { events += "timeout;"; };
    }

    // Reads from the peer until it reports an orderly end (0) or an error (-1).
    int drainPeer(Binary& into) {
        int n;
        while ((n = readSome(peer, into)) > 0) {
        }
        return n;
    }

    SocketEventSelector selector{1000};
    Socket peer;
    std::unique_ptr<TcpSocketChannel> channel;
    Binary received;
    int reads = 0;
    int maxRead = 0;
    int sent = 0;
    std::string events;
};

TEST_F(TcpSocketChannelTest, ReadsOnlyAsFarAsTheCreditAllows) {
    const Binary data = pattern(30000);
    ASSERT_EQ(peer.send(data, 0, data.length()), data.length());
    EXPECT_EQ(channel->getEvents(), 0);  // no credit, nothing to send: not polled
    ASSERT_TRUE(channel->recv(10000));
    ASSERT_TRUE(runUntil(selector, [&] { return received.length() == 10000; }));
    // Extra cycles give the channel the chance to read too much: 20000 bytes are still waiting,
    // but the credit is used up.
    for (int i = 0; i < 5; ++i)
        selector.runOnce(10);
    EXPECT_EQ(received.length(), 10000);
    EXPECT_EQ(channel->recvCredit(), 0);
    ASSERT_TRUE(channel->recv(1 << 20));
    ASSERT_TRUE(runUntil(selector, [&] { return received.length() == data.length(); }));
    EXPECT_EQ(received, data);
    // A credit of 1 MiB does not make the reads larger; each delivery stays within the read size.
    EXPECT_LE(maxRead, TcpSocketChannel::DEFAULT_READ_SIZE);
    EXPECT_EQ(events, "");
}

TEST_F(TcpSocketChannelTest, GracefulCloseSendsWhatIsQueuedThenEndsInOrder) {
    const Binary data = pattern(3 << 20);  // more than the socket buffers hold at once
    ASSERT_TRUE(channel->write(data));
    channel->shutdown();
    // While closing, the channel takes no new writes or read credit, but it still sends what was
    // queued before.
    EXPECT_EQ(channel->state(), State::STATE_CLOSING);
    EXPECT_FALSE(channel->write(Binary("late")));
    EXPECT_FALSE(channel->recv(10));
    Binary got;
    peer.setBlocking(false);
    Binary chunk;
    chunk.resize(65536);
    int last = 1;
    runUntil(selector, [&] {
        // The check itself does the reading, which makes room for the rest of the 3 MiB. It gives
        // 0 only once the peer has read everything up to the end of the stream.
        last = peer.recv(chunk, 0, chunk.length());
        if (last > 0)
            got.append(chunk.data(), last);
        return last == 0;
    });
    EXPECT_EQ(last, 0) << "the peer sees an orderly end";
    EXPECT_EQ(got, data);
    EXPECT_EQ(sent, data.length());
    for (int i = 0; i < 3; ++i)
        selector.runOnce(10);
    // Moving the clock and running another cycle would bring out a second close report, if there
    // were one.
    Timer::advanceTestClock(1000);
    selector.runOnce(0);
    EXPECT_EQ(events, "closed;");
    EXPECT_FALSE(channel->isValid());
    EXPECT_EQ(channel->state(), State::STATE_INVALID);
}

TEST_F(TcpSocketChannelTest, DisconnectDropsQueuedDataAndResetsThePeer) {
    ASSERT_TRUE(channel->write(pattern(1000)));
    channel->disconnect();
    EXPECT_EQ(channel->state(), State::STATE_ABORTING);
    // The queue is emptied within the call, but the channel stays valid in its aborting state
    // until the selector runs.
    EXPECT_EQ(channel->sendQueued(), 0);
    ASSERT_TRUE(runUntil(selector, [&] { return !channel->isValid(); }));
    Binary got;
    EXPECT_EQ(drainPeer(got), -1);
    // errno still belongs to the failed read inside drainPeer, so no other system call may come
    // between the two lines.
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_TRUE(got.isEmpty());
    Timer::advanceTestClock(1000);
    selector.runOnce(0);
    EXPECT_EQ(events, "closed;");
}

TEST_F(TcpSocketChannelTest, PeerEndClosesTheChannelOnce) {
    ASSERT_TRUE(channel->recv(100));
    peer.close();
    ASSERT_TRUE(runUntil(selector, [&] { return !events.empty(); }));
    // The channel has already ended, so neither call may add a second "closed;".
    channel->shutdown();
    channel->disconnect();
    Timer::advanceTestClock(200000);  // no idle time-out after the close either
    selector.runOnce(0);
    EXPECT_EQ(events, "closed;");
    EXPECT_FALSE(channel->write(Binary("x")));
    EXPECT_FALSE(channel->recv(1));
}

TEST_F(TcpSocketChannelTest, WhatAReadCallbackWritesLeavesInTheSameCycle) {
    // Replaces only the read callback of the fixture; onSent still counts the answer.
    channel->onReceived = [this](Binary& data) {
        received.append(data);
        channel->write(Binary("pong"));
    };
    ASSERT_TRUE(channel->recv(100));
    ASSERT_EQ(peer.send(Binary("ping"), 0, 4), 4);
    ASSERT_TRUE(runUntil(selector, [&] { return received.length() == 4; }));
    // No further cycle: the answer went out in the delivery that read the question.
    EXPECT_EQ(channel->sendQueued(), 0);
    EXPECT_EQ(sent, 4);
    Binary got;
    ASSERT_EQ(readSome(peer, got), 4);
    EXPECT_EQ(got, Binary("pong"));
}

TEST_F(TcpSocketChannelTest, CloseIsImmediateAndSilent) {
    // Unlike shutdown and disconnect, this needs no selector cycle: the handler is gone on return,
    // and the peer reads an orderly end instead of a reset.
    channel->close();
    EXPECT_FALSE(channel->isValid());
    EXPECT_EQ(selector.handlerCount(), 0);
    Binary got;
    EXPECT_EQ(drainPeer(got), 0);
    selector.runOnce(0);
    EXPECT_EQ(events, "");
}

TEST_F(TcpSocketChannelTest, IdleLimitFiresTimeoutThenClosed) {
    channel->setIdleTimeout(4000);
    ASSERT_TRUE(channel->recv(100));
    Timer::advanceTestClock(3000);
    selector.runOnce(0);
    // Traffic restarts the limit.
    ASSERT_EQ(peer.send(Binary("ping"), 0, 4), 4);
    ASSERT_TRUE(runUntil(selector, [&] { return received.length() == 4; }));
    // 6000 ms have passed since the start but only 3000 since the "ping", so the limit of 4000 is
    // not reached.
    Timer::advanceTestClock(3000);
    selector.runOnce(0);
    EXPECT_EQ(events, "");
    // 3000 + 1100 = 4100 ms without traffic, just over the limit. The time-out is reported first
    // and the close follows in the same cycle.
    Timer::advanceTestClock(1100);
    selector.runOnce(0);
    EXPECT_EQ(events, "timeout;closed;");
    EXPECT_FALSE(channel->isValid());
}

TEST_F(TcpSocketChannelTest, ExportHandsTheDescriptorOverAndLeavesTheSelector) {
    const int fd = channel->socket().handle();
    Socket occupied(Socket::TYPE_TCP);
    // The target already holds a descriptor, so the export is refused, and the channel keeps its
    // socket for the next attempt.
    EXPECT_FALSE(channel->exportSocket(&occupied));
    Socket out;
    ASSERT_TRUE(channel->exportSocket(&out));
    EXPECT_EQ(out.handle(), fd);
    // The descriptor is still open, now owned by out, so the selector must have let go of it or it
    // would go on polling another owner's socket.
    EXPECT_FALSE(selector.hasEventHandler(fd));
    EXPECT_FALSE(channel->write(Binary("x")));
}

TEST(TcpSocketChannelStateTest, NullOrEmptySocketLeavesTheChannelInvalid) {
    SocketEventSelector selector(1000);
    Socket empty;
    // The cast gives both list elements the type Socket*; a bare nullptr would leave the list
    // without a single type.
    for (Socket* s : {static_cast<Socket*>(nullptr), &empty}) {
        TcpSocketChannel channel(s, &selector);
        EXPECT_EQ(channel.state(), State::STATE_INVALID);
        EXPECT_FALSE(channel.write(Binary("x")));
        EXPECT_FALSE(channel.recv(1));
        EXPECT_EQ(channel.getEvents(), 0);
        // Without a socket the channel never registers, so the selector has nothing to poll for
        // it.
        EXPECT_EQ(selector.handlerCount(), 0);
    }
}

}  // namespace
