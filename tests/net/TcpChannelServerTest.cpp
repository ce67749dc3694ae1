#include "tunnel_client/forward/tcp_channel/TcpChannelServer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "jx/core/Timer.h"

namespace {

using jx::core::Binary;
using jx::core::Timer;
using jx::net::Socket;
using jx::net::SocketAddress;
using jx::net::SocketEventSelector;
using jx::net::TcpChannel;
using jx::net::TcpChannelServer;
using jx::net::test::kLoopback;
using jx::net::test::runUntil;

// Closed channels linger for the peer's last bytes this long.
constexpr int kLingerMs = 2000;
// The selector ticks only when a test moves the clock, so whatever happens without a tick is seen.
constexpr int kTickMs = 3600000;

class TcpChannelServerTest : public ::testing::Test {
  protected:
    void SetUp() override { makeServer(1024); }
    void TearDown() override { Timer::resetTestClock(); }
    void makeServer(int maxChannels) {
        server = std::make_unique<TcpChannelServer>(&selector, SocketAddress(kLoopback, 0), maxChannels);
        ASSERT_TRUE(server->isValid());
        server->setFactory([this](Socket* s, SocketEventSelector* sel) {
            auto channel = std::make_unique<TcpChannel>(s, sel);
            channel->recv(1024);
            channel->setHalfOpenTime(kLingerMs);
            channel->onClosed = [this] { ++closed; };
            channel->onReceived = [this](Binary& data) {
                received.append(reinterpret_cast<const char*>(data.data()), data.length());
            };
            return channel;
        });
    }
    Socket connectClient() {
        Socket s(Socket::TYPE_TCP);
        s.setBlocking(false);
        s.connect(server->localAddress());
        return s;
    }
    // Connected once the system completed the handshake, whether or not the server accepted it yet.
    Socket connectedClient() {
        Socket s(Socket::TYPE_TCP);
        EXPECT_TRUE(s.connect(server->localAddress()));
        return s;
    }
    void tick() {
        Timer::advanceTestClock(kTickMs);
        selector.runOnce(0);
    }
    // Nothing to read: the server neither closed nor reset the connection.
    static bool quiet(const Socket& client) {
        pollfd fd{client.handle(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 0;
    }

    SocketEventSelector selector{kTickMs};
    std::unique_ptr<TcpChannelServer> server;
    int closed = 0;
    std::string received;
};

TEST_F(TcpChannelServerTest, ClosedChannelLeavesOnTheNextCycle) {
    Socket client = connectClient();
    ASSERT_TRUE(runUntil(selector, [&] { return server->channelCount() == 1; }));
    client.setLinger(true, 0);  // a reset: no lingering for a stream that was cut
    client.close();
    ASSERT_TRUE(runUntil(selector, [&] { return closed == 1; }));
    EXPECT_EQ(server->channelCount(), 1) << "kept while its own callbacks run";
    EXPECT_FALSE(server->channelAt(0)->isValid());
    selector.runOnce(0);  // its deadline: no tick of the grid needed
    EXPECT_EQ(server->channelCount(), 0);
}

TEST_F(TcpChannelServerTest, RefusedOrUnsetFactoryClosesTheConnection) {
    for (bool unset : {false, true}) {
        if (unset)
            server->setFactory(nullptr);
        else
            server->setFactory([](Socket*, SocketEventSelector*) { return std::unique_ptr<TcpChannel>(); });
        Socket client = connectClient();
        Binary one;
        one.resize(1);
        // Starts at -1 because 0 is the result waited for: the orderly end of the connection.
        int n = -1;
        ASSERT_TRUE(runUntil(selector, [&] {
            if (client.poll(true, false, false, 0))
                n = client.recv(one, 0, 1);
            return n == 0;
        }));
        EXPECT_EQ(server->channelCount(), 0);
    }
}

TEST_F(TcpChannelServerTest, CloseAllDestroysChannelsWithoutCallbacks) {
    std::vector<Socket> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(connectClient());
    ASSERT_TRUE(runUntil(selector, [&] { return server->channelCount() == 3; }));
    server->closeAll();
    EXPECT_EQ(server->channelCount(), 0);
    // closeAll is silent: the channels go without onClosed, and their handlers leave the selector.
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(selector.handlerCount(), 1);  // the listener alone
}

TEST_F(TcpChannelServerTest, FullServerLeavesNewConnectionsWaitingUntilAPlaceFrees) {
    makeServer(3);
    std::vector<Socket> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(connectedClient());
    ASSERT_TRUE(runUntil(selector, [&] { return server->liveChannelCount() == 3; }));

    // Beyond the maximum, connections wait in the backlog: neither closed nor reset, their bytes kept.
    Socket first = connectedClient();
    Socket second = connectedClient();
    ASSERT_EQ(second.send(Binary("early"), 0, 5), 5);
    for (int i = 0; i < 20; ++i)
        selector.runOnce(1);
    EXPECT_EQ(server->channelCount(), 3);
    EXPECT_TRUE(quiet(first));
    EXPECT_TRUE(quiet(second));

    // A stream ended by its peer lingers for the last bytes but holds no place: the next one is taken.
    clients[0].shutdown(Socket::SHUTDOWN_SEND);
    ASSERT_TRUE(runUntil(selector, [&] { return server->channelCount() == 4; }));
    EXPECT_EQ(server->liveChannelCount(), 3);
    EXPECT_TRUE(server->channelAt(0)->isLingering());
    EXPECT_TRUE(quiet(second));

    // A closed channel gives its place back at once, not on the tick that destroys it.
    clients[1].setLinger(true, 0);
    clients[1].close();
    ASSERT_TRUE(runUntil(selector, [&] { return received == "early"; }));
    EXPECT_EQ(server->liveChannelCount(), 3);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(quiet(clients[2]));
    EXPECT_TRUE(quiet(first));
}

TEST_F(TcpChannelServerTest, ParkedChannelLeavesTheSelectorAndEndsOnTheServersTick) {
    Socket client = connectedClient();
    ASSERT_TRUE(runUntil(selector, [&] { return server->channelCount() == 1; }));
    TcpChannel* channel = server->channelAt(0);
    channel->onPeerEnded = [channel] { channel->park(); };
    client.shutdown(Socket::SHUTDOWN_SEND);
    ASSERT_TRUE(runUntil(selector, [&] { return channel->isParked(); }));
    EXPECT_EQ(selector.handlerCount(), 1) << "the listener alone";

    // Parked, it still writes what the socket takes at once.
    ASSERT_TRUE(channel->writeDirect(reinterpret_cast<const uint8_t*>("last"), 4));
    Binary got;
    ASSERT_EQ(jx::net::test::readSome(client, got), 4);
    EXPECT_EQ(got, Binary("last"));

    // The server's tick ends the linger, then takes the closed channel away.
    Timer::advanceTestClock(kLingerMs);
    tick();
    EXPECT_EQ(closed, 1);
    got.clear();
    EXPECT_EQ(jx::net::test::readSome(client, got), 0) << "an orderly end";
    tick();
    EXPECT_EQ(server->channelCount(), 0);
}

TEST_F(TcpChannelServerTest, LingeringChannelsAreBoundedToo) {
    makeServer(1);
    const int held = TcpChannelServer::kHeldPerPlace;
    std::vector<Socket> clients;
    for (int i = 0; i < held; ++i) {
        clients.push_back(connectedClient());
        ASSERT_TRUE(runUntil(selector, [&] { return server->channelCount() == i + 1; }));
        clients.back().shutdown(Socket::SHUTDOWN_SEND);
        ASSERT_TRUE(runUntil(selector, [&] { return server->liveChannelCount() == 0; }));
    }
    Socket waiting = connectedClient();
    for (int i = 0; i < 20; ++i)
        selector.runOnce(1);
    EXPECT_EQ(server->channelCount(), held);

    // Once the lingers end, the waiting connection is taken.
    Timer::advanceTestClock(kLingerMs);
    tick();
    ASSERT_TRUE(runUntil(selector, [&] { return server->liveChannelCount() == 1; }));
    EXPECT_TRUE(quiet(waiting));
}

// Every channel takes a place on the selector. When the selector has none left but its spare ones, a
// new connection is closed at once (an orderly end, no assertion) and the server goes on serving; a
// parked channel keeps its place, so it can always come back.
TEST_F(TcpChannelServerTest, FullSelectorRefusesConnectionsAndTheServerGoesOn) {
    const int room = 3;  // channels that fit beside the listener
    SocketEventSelector crowded(kTickMs, TcpChannelServer::kSparePlaces + 1 + room);
    TcpChannelServer served(&crowded, SocketAddress(kLoopback, 0), 1024);
    ASSERT_TRUE(served.isValid());
    served.setFactory([](Socket* s, SocketEventSelector* sel) {
        auto channel = std::make_unique<TcpChannel>(s, sel);
        channel->recv(1024);
        channel->setHalfOpenTime(kLingerMs);
        TcpChannel* self = channel.get();
        channel->onPeerEnded = [self] { self->park(); };
        return channel;
    });
    auto connect = [&] {
        Socket s(Socket::TYPE_TCP);
        EXPECT_TRUE(s.connect(served.localAddress()));
        return s;
    };
    // Ends in an orderly way at once, with nothing read.
    auto refused = [&](Socket& client) {
        Binary got;
        return runUntil(crowded, [&] { return client.poll(true, false, false, 0); }) &&
               jx::net::test::readSome(client, got) == 0;
    };
    std::vector<Socket> clients;
    for (int i = 0; i < room; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(runUntil(crowded, [&] { return served.channelCount() == i + 1; }));
    }
    Socket beyond = connect();
    EXPECT_TRUE(refused(beyond));
    EXPECT_EQ(served.channelCount(), room);

    // Parked, a channel leaves the selector's table but keeps its place there.
    clients[0].shutdown(Socket::SHUTDOWN_SEND);
    ASSERT_TRUE(runUntil(crowded, [&] { return served.channelAt(0)->isParked(); }));
    Socket whileParked = connect();
    EXPECT_TRUE(refused(whileParked));
    served.channelAt(0)->unpark();
    EXPECT_TRUE(crowded.hasEventHandler(served.channelAt(0)->socket().handle()));

    // A channel that ends gives its place back: the next connection is served.
    clients[1].setLinger(true, 0);
    clients[1].close();
    ASSERT_TRUE(runUntil(crowded, [&] { return !served.channelAt(1)->isValid(); }));
    crowded.runOnce(0);  // destroyed on the next cycle: no tick of the grid needed
    Socket next = connect();
    ASSERT_TRUE(runUntil(crowded, [&] { return served.channelCount() == room; }));
    EXPECT_TRUE(quiet(next));
}

}  // namespace
