#include "tunnel_client/forward/udp_channel/UdpChannelServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"

namespace tunnel::test {
namespace {

using jx::core::Timer;
using jx::net::SocketAddress;

class UdpChannelServerTest : public ::testing::Test {
  protected:
    // A channel that writes what happens to it into the test's log, "<endpoint port> <event>;".
    class LoggedChannel : public UdpChannel {
      public:
        LoggedChannel(jx::net::UdpSocketChannel* socketChannel, const SocketAddress& endpoint,
                      std::string* log)
            : UdpChannel(socketChannel, endpoint), m_log(log), m_name(std::to_string(endpoint.port()) + " ") {
            onReceived = [this](Binary& data) { _note("got " + data.toStdString()); };
            onSent = [this](int bytes) { _note("sent " + std::to_string(bytes)); };
            onClosed = [this] { _note("closed"); };
            onTimeout = [this] { _note("timeout"); };
        }
        // Marks the point of destruction in the log, so a test can tell that it follows the last
        // callback.
        ~LoggedChannel() override { _note("destroyed"); }

      private:
        void _note(const std::string& event) { *m_log += m_name + event + ";"; }
        std::string* m_log;
        std::string m_name;
    };

    void SetUp() override { start(4); }
    void TearDown() override { Timer::resetTestClock(); }

    // Also replaces a running server. The new one is bound before the old one is destroyed, which
    // port 0 makes possible, and channels left in the old one then write "destroyed;" into the
    // log.
    void start(int maxChannels) {
        server = std::make_unique<UdpChannelServer>(&selector, loopback(0), maxChannels);
        ASSERT_TRUE(server->isValid());
        server->setFactory([this](jx::net::UdpSocketChannel* socketChannel, const SocketAddress& endpoint) {
            std::unique_ptr<UdpChannel> channel;
            // accept and credit are read at each call, so a test may change them after start(). A
            // null result refuses the endpoint.
            if (accept) {
                channel = std::make_unique<LoggedChannel>(socketChannel, endpoint, &log);
                // Credit starts at zero and is granted before the channel is returned, because the
                // datagram that caused its creation is delivered to it next and would otherwise be
                // dropped.
                channel->recv(credit);
            }
            return channel;
        });
    }
    // Sends one datagram to the server and runs the selector until the server has read it.
    void sends(UdpEndpoint& endpoint, const std::string& datagram) {
        ASSERT_TRUE(endpoint.sendTo(Binary(datagram), server->localAddress().port()));
        // Watches the socket rather than the log, so the wait also ends for datagrams the server
        // drops without an event.
        ASSERT_TRUE(pumpUntil(selector,
                              [&] { return !server->mainChannel()->socket().poll(true, false, false, 0); }));
    }
    // Must match the prefix that LoggedChannel builds from the endpoint's port.
    std::string name(const UdpEndpoint& endpoint) const {
        return std::to_string(endpoint.address().port()) + " ";
    }
    // One selector tick, now.
    void tick() {
        // The step is the same 1000 the selector was built with, so a tick falls due without real
        // waiting.
        Timer::advanceTestClock(1000);
        selector.runOnce(0);
    }

    jx::net::SocketEventSelector selector{1000};
    std::string log;  // before the server: its channels write here as they go
    std::unique_ptr<UdpChannelServer> server;
    bool accept = true;
    int credit = 1 << 20;
};

TEST_F(UdpChannelServerTest, OneChannelPerEndpoint) {
    UdpEndpoint a;
    UdpEndpoint b;
    sends(a, "a1");
    sends(b, "b1");
    sends(a, "a2");
    EXPECT_EQ(log, name(a) + "got a1;" + name(b) + "got b1;" + name(a) + "got a2;");
    EXPECT_EQ(server->channelCount(), 2);

    log.clear();
    ASSERT_TRUE(server->find(b.address())->sendTo(Binary("to b")));
    ASSERT_TRUE(pumpUntil(selector, [&] {
        b.read();
        return !b.received.empty();
    }));
    EXPECT_EQ(text(b.received[0]), "to b");
    // Replies leave from the server's own socket, so the endpoint sees the address it wrote to.
    EXPECT_EQ(b.senders[0], server->localAddress());
    EXPECT_EQ(log, name(b) + "sent 4;");
}

TEST_F(UdpChannelServerTest, DatagramBeyondTheCreditIsDropped) {
    credit = 5;
    UdpEndpoint a;
    sends(a, "abc");
    sends(a, "def");  // 2 left
    // Datagrams pass whole or not at all: "def" needs 3 and is dropped without using credit, so
    // these 2 bytes still fit and bring it to 0.
    sends(a, "gh");
    EXPECT_EQ(log, name(a) + "got abc;" + name(a) + "got gh;");
    EXPECT_EQ(server->find(a.address())->credit(), 0);
}

TEST_F(UdpChannelServerTest, RefusedOrBeyondTheMaximumIsDropped) {
    start(1);
    accept = false;
    UdpEndpoint a;
    sends(a, "refused");
    // A refusal takes up no place, which matters with a maximum of one.
    EXPECT_EQ(server->channelCount(), 0);
    accept = true;
    sends(a, "taken");  // the next datagram asks again
    UdpEndpoint b;
    sends(b, "full");
    EXPECT_EQ(log, name(a) + "got taken;");
    EXPECT_EQ(server->channelCount(), 1);
    EXPECT_EQ(server->find(b.address()), nullptr);
}

// A channel ends on a tick, and is destroyed right after its last callback, never inside it.
TEST_F(UdpChannelServerTest, ChannelsEndOnTicks) {
    struct Row {
        const char* name;
        std::function<void(UdpChannel&)> end;
        int ticksBefore;  // ticks that must not end it yet
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {"close", [](UdpChannel& c) { c.close(); }, 0, {"closed"}},
        {"abort", [](UdpChannel& c) { c.abort(); }, 0, {"closed"}},
        {"close then abort",
         [](UdpChannel& c) {
             c.close();
             c.abort();
         },
         0,
         {"closed"}},
        {"idle for 5 s", [](UdpChannel& c) { c.setIdleTimeout(5000); }, 4, {"timeout", "closed"}},
    };
    for (const Row& row : rows) {
        start(4);
        UdpEndpoint a;
        sends(a, "x");
        // The server owns the channel, so this pointer dangles after the tick that ends it; from
        // there on only the log and the count are used.
        UdpChannel* channel = server->find(a.address());
        ASSERT_NE(channel, nullptr);
        log.clear();
        row.end(*channel);
        // The end is only requested so far, and requesting it twice still gives a single "closed".
        EXPECT_TRUE(channel->isActive()) << row.name;
        // For the idle row four ticks make 4 s, still under its 5 s; the fifth reaches the limit
        // and reports the timeout before the close.
        for (int i = 0; i < row.ticksBefore; ++i)
            tick();
        EXPECT_EQ(log, "") << row.name;
        EXPECT_EQ(server->channelCount(), 1) << row.name;
        tick();
        std::string expected;
        for (const std::string& event : row.events)
            expected += name(a) + event + ";";
        EXPECT_EQ(log, expected + name(a) + "destroyed;") << row.name;
        EXPECT_EQ(server->channelCount(), 0) << row.name;
    }
}

TEST_F(UdpChannelServerTest, SendsOnlyWhileOpen) {
    UdpEndpoint a;
    sends(a, "x");
    UdpChannel* channel = server->find(a.address());
    EXPECT_TRUE(channel->sendTo(Binary("open")));
    channel->close();
    // No tick has run, so the channel still exists, but it refuses to send as soon as close() was
    // called.
    EXPECT_FALSE(channel->sendTo(Binary("closing")));
}

TEST_F(UdpChannelServerTest, PortInUseLeavesTheServerInvalid) {
    // The first server holds this port. The failed bind does not throw; it shows in isValid() and
    // in a local address that is the wildcard.
    UdpChannelServer second(&selector, server->localAddress(), 4);
    EXPECT_FALSE(second.isValid());
    EXPECT_TRUE(second.localAddress().isAny());
}

TEST_F(UdpChannelServerTest, CloseAllDestroysWithoutCallbacks) {
    UdpEndpoint a;
    UdpEndpoint b;
    sends(a, "a");
    sends(b, "b");
    log.clear();
    server->closeAll();
    EXPECT_EQ(server->channelCount(), 0);
    // Unlike close() on one channel, this needs no tick and skips onClosed. The two destructions
    // are searched for separately, so their order is left open.
    EXPECT_EQ(log.find("closed"), std::string::npos);
    EXPECT_NE(log.find(name(a) + "destroyed;"), std::string::npos);
    EXPECT_NE(log.find(name(b) + "destroyed;"), std::string::npos);
}

}  // namespace
}  // namespace tunnel::test
