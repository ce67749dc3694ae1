/*
 * A lookup, a connect, an accept, one message and the closes run on a single SocketReactor, with a
 * ThreadExecutor beside it. Snapshots of the process's descriptors and threads are taken before
 * the objects exist and compared once their scope has ended. Inside the scope, everything must
 * become idle before the destructors run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "AsyncTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/StaticNameLookup.h"
#include "jx/async/TcpSocket.h"
#include "jx/async/ThreadExecutor.h"

namespace {

using jx::async::test::entries;
using jx::async::test::runToIdle;
using jx::async::test::runUntil;
using jx::core::Binary;

// What an HTTP request does with the module, from the lookup to the close; afterwards the process
// holds exactly the descriptors and threads it held before.
TEST(AsyncResourceTest, NothingIsLeftAfterTheObjectsAreGone) {
    // The listing contains the descriptor that reads the directory itself. It takes the lowest
    // free number, so it is the same in both snapshots unless something leaked.
    const std::set<std::string> fdsBefore = entries("/proc/self/fd");
    const std::set<std::string> threadsBefore = jx::async::test::threadsNow();
    // An empty set would mean that /proc could not be read, and comparing two empty sets would
    // prove nothing.
    ASSERT_FALSE(fdsBefore.empty());
    {
        // The reactor is declared first so that it is destroyed last, after the lookup and the
        // sockets that point to it.
        auto reactor = std::make_unique<jx::async::SocketReactor>(10);
        auto executor = std::make_unique<jx::async::ThreadExecutor>();
        jx::async::StaticNameLookup lookup(reactor.get());
        jx::async::TcpSocket listener(reactor.get());
        ASSERT_TRUE(listener.bind(jx::net::SocketAddress(jx::async::test::kLoopback, 0)));
        ASSERT_TRUE(listener.listen());
        lookup.set(jx::core::String("service"),
                   jx::core::Array<jx::net::IpAddress>{jx::async::test::kLoopback});

        bool resolvedOnWorker = false;
        executor->post([&] { resolvedOnWorker = true; });

        jx::async::TcpSocket server(nullptr, nullptr);
        // The accepted connection is handed over by reference, so the swap moves it into server,
        // which outlives the callback.
        listener.accept([&](jx::async::TcpSocket& connection) { server.swap(connection); }, 2000);
        jx::async::TcpSocket client(reactor.get());
        bool connected = false;
        lookup.lookup(jx::core::String("service"), [&](const jx::core::Array<jx::net::IpAddress>& addresses) {
            client.connect(
                jx::net::SocketAddress(addresses[0], listener.localAddress().port()),
                [&](bool ok) { connected = ok; }, 2000);
        });
        // Connect and accept complete in no fixed order, so both are awaited.
        ASSERT_TRUE(runUntil(*reactor, [&] { return connected && server.isValid(); }));

        Binary echoed;
        client.send(
            Binary("ping"), [](bool) {}, 2000);
        // 100 is an upper bound: the receive completes with the 4 bytes of "ping".
        server.recv(
            100, [&](Binary& data) { echoed = data; }, 2000);
        ASSERT_TRUE(runUntil(*reactor, [&] { return !echoed.isEmpty(); }));
        EXPECT_EQ(echoed, Binary("ping"));

        client.shutdown(nullptr);
        server.disconnect(nullptr);
        listener.shutdown(nullptr);
        ASSERT_TRUE(runToIdle(*reactor));
        EXPECT_FALSE(client.isValid());
        EXPECT_FALSE(server.isValid());
        EXPECT_FALSE(listener.isValid());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // The reactor does not drive the executor, so its idle state is polled. This also ensures
        // that the worker has written resolvedOnWorker before it is read below.
        while (!executor->idle() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(resolvedOnWorker);
    }
    EXPECT_EQ(entries("/proc/self/fd"), fdsBefore);
    EXPECT_TRUE(jx::async::test::threadsBackTo(threadsBefore));
}

}  // namespace
