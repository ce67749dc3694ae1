#include "jx/net/TcpSocketAccepter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "NetTestSupport.h"
#include "jx/core/Timer.h"
#include "jx/net/SocketEventSelector.h"

namespace {

using jx::core::Timer;
using jx::net::Socket;
using jx::net::SocketAddress;
using jx::net::SocketEventSelector;
using jx::net::TcpSocketAccepter;
using jx::net::test::kLoopback;
using jx::net::test::runUntil;

// Keeps the process's descriptor limit and the descriptors used to exhaust it; restores both.
class DescriptorExhaustion {
  public:
    DescriptorExhaustion() { getrlimit(RLIMIT_NOFILE, &m_saved); }
    ~DescriptorExhaustion() {
        release();
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    // Lowers the soft limit a little above what is in use and takes every remaining descriptor.
    bool exhaust() {
        const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe < 0)
            return false;
        rlimit low = m_saved;
        low.rlim_cur = static_cast<rlim_t>(probe) + 16;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
            close(probe);
            return false;
        }
        m_held.push_back(probe);
        for (int fd; (fd = dup(probe)) >= 0;)
            m_held.push_back(fd);
        return true;
    }
    void release() {
        for (int fd : m_held)
            close(fd);
        m_held.clear();
    }

  private:
    rlimit m_saved{};
    std::vector<int> m_held;
};

TEST(TcpSocketAccepterTest, AcceptsEveryPendingConnection) {
    SocketEventSelector selector(1000);
    TcpSocketAccepter accepter(&selector, SocketAddress(kLoopback, 0));
    ASSERT_TRUE(accepter.isValid());
    std::vector<Socket> accepted;
    accepter.onAccepted = [&](Socket* s) { accepted.emplace_back().swap(*s); };
    std::vector<Socket> clients(3);
    for (auto& c : clients) {
        c = Socket(Socket::TYPE_TCP);
        ASSERT_TRUE(c.connect(accepter.localAddress()));
    }
    EXPECT_TRUE(runUntil(selector, [&] { return accepted.size() == clients.size(); }));
}

// Counts the deliveries that made it try to accept.
class CountingAccepter : public TcpSocketAccepter {
  public:
    using TcpSocketAccepter::TcpSocketAccepter;
    void onEvents(int events) override {
        reads += (events & jx::net::EVENT_READ) != 0;
        TcpSocketAccepter::onEvents(events);
    }
    int reads = 0;
};

// Out of descriptors, the listener leaves the poll: no attempt per cycle, at most one per tick, while the
// clock runs on. A descriptor released by a Socket (a channel that closes) lets the connection waiting
// in the backlog in on the next cycle, without waiting for a tick (the clock is held).
TEST(TcpSocketAccepterTest, WaitsOutOfDescriptorsUntilOneIsReleased) {
    struct ClockGuard {
        ClockGuard() { Timer::holdTestClock(); }
        ~ClockGuard() { Timer::resetTestClock(); }
    } clock;
    constexpr int kTicks = 3;
    SocketEventSelector selector(1000);
    CountingAccepter accepter(&selector, SocketAddress(kLoopback, 0));
    ASSERT_TRUE(accepter.isValid());
    int acceptedCount = 0;
    accepter.onAccepted = [&](Socket*) { ++acceptedCount; };
    // One cycle before anything is pending: the sanitizer's check of virtual calls may need descriptors
    // the first time it meets a class, and there will be none to spare below.
    selector.runOnce(0);
    ASSERT_NE(accepter.getEvents(), 0);
    Socket client(Socket::TYPE_TCP);
    ASSERT_TRUE(client.connect(accepter.localAddress()));
    Socket spare(Socket::TYPE_TCP);  // the descriptor a closing channel gives back
    ASSERT_TRUE(spare.isValid());

    DescriptorExhaustion fds;
    ASSERT_TRUE(fds.exhaust());
    selector.runOnce(0);
    EXPECT_EQ(acceptedCount, 0);
    EXPECT_EQ(accepter.reads, 1);
    EXPECT_EQ(accepter.getEvents(), 0)
        << "the listener is left out of the poll while nothing can be accepted";
    for (int cycle = 0; cycle < 10 * kTicks; ++cycle) {
        Timer::advanceTestClock(100);
        selector.runOnce(0);
    }
    EXPECT_EQ(acceptedCount, 0);
    EXPECT_LE(accepter.reads, 1 + kTicks) << "tried again more often than once a tick";

    spare.close();
    EXPECT_NE(accepter.getEvents(), 0);
    EXPECT_TRUE(runUntil(selector, [&] { return acceptedCount == 1; }));
}

}  // namespace
