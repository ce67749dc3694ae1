/*
 * Checks a server that accepts loopback connections, has a factory turn each one into a channel,
 * and removes closed channels on a timer tick. Clients and server share one process and one
 * thread, so nothing is accepted or closed until a test runs the selector. Timers follow a test
 * clock that moves when a test advances it.
 */
#include "TcpChannelServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <memory>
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

class TcpChannelServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port; connectClient asks the server for the one it
        // got.
        server = std::make_unique<TcpChannelServer>(&selector, SocketAddress(kLoopback, 0), 1024);
        ASSERT_TRUE(server->isValid());
        server->setFactory([this](Socket* s, SocketEventSelector* sel) {
            auto channel = std::make_unique<TcpChannel>(s, sel);
            // Asks for data at once, so that the end of the client's stream reaches the channel as
            // a read.
            channel->recv(1024);
            channel->onClosed = [this] { ++closed; };
            return channel;
        });
    }
    Socket connectClient() {
        Socket s(Socket::TYPE_TCP);
        // A non-blocking connect returns before the connection is complete, so its result is not
        // checked here; the tests wait for the server's side instead.
        s.setBlocking(false);
        s.connect(server->localAddress());
        return s;
    }

    SocketEventSelector selector{1000};
    std::unique_ptr<TcpChannelServer> server;
    int closed = 0;
};

TEST_F(TcpChannelServerTest, ClosedChannelLeavesOnTheNextTick) {
    Socket client = connectClient();
    ASSERT_TRUE(runUntil(selector, [&] { return server->channelCount() == 1; }));
    client.close();
    ASSERT_TRUE(runUntil(selector, [&] { return closed == 1; }));
    // onClosed has already run, but the object stays in the list, invalid, until the clock moves
    // and a cycle runs the tick.
    EXPECT_EQ(server->channelCount(), 1) << "kept until the next tick";
    EXPECT_FALSE(server->channelAt(0)->isValid());
    Timer::advanceTestClock(1000);
    selector.runOnce(0);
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

TEST_F(TcpChannelServerTest, ConnectionBeyondTheMaximumIsClosedWhileTheOthersStay) {
    constexpr int kMax = 1024;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = 2 * kMax + 256;  // both ends of every connection live in this process
    if (limit.rlim_cur < wanted) {
        if (limit.rlim_max < wanted)
            GTEST_SKIP() << "descriptor limit too low";
        // Raises only the soft limit, which needs no privilege up to the hard one. It stays raised
        // for the rest of the process.
        limit.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    std::vector<Socket> clients;
    clients.reserve(kMax + 1);
    // In batches smaller than the listen backlog, so no connect waits for a dropped SYN to be retried.
    while (static_cast<int>(clients.size()) < kMax + 1) {
        // 1025 clients make 32 batches of 32 and a last batch of one, so the client beyond the
        // maximum connects alone and after all the others.
        const int batch = std::min(32, kMax + 1 - static_cast<int>(clients.size()));
        for (int i = 0; i < batch; ++i)
            clients.push_back(connectClient());
        const int expected = std::min(static_cast<int>(clients.size()), kMax);
        ASSERT_TRUE(runUntil(selector, [&] { return server->channelCount() >= expected; }));
    }
    // For the last client the expected count is already reached and the wait above can end at
    // once. These cycles give the server time to accept and refuse it.
    for (int i = 0; i < 10; ++i)
        selector.runOnce(1);
    EXPECT_EQ(server->channelCount(), kMax);

    // Exactly one client sees its connection end; every other one stays open and quiet.
    std::vector<pollfd> fds;
    for (const Socket& c : clients)
        fds.push_back(pollfd{c.handle(), POLLIN, 0});
    // The end of a stream counts as readable, so POLLIN finds the refused client, and the result
    // is the number of descriptors with an event.
    ASSERT_EQ(::poll(fds.data(), fds.size(), 2000), 1);
    EXPECT_NE(fds.back().revents, 0) << "the last connection is the refused one";
    EXPECT_EQ(closed, 0);
}

}  // namespace
