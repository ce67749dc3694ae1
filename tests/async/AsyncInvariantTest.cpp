#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "InvariantTestSupport.h"
#include "TcpTestSupport.h"
#include "jx/async/Reactor.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/StaticNameLookup.h"
#include "jx/async/TcpSocket.h"
#include "jx/async/ThreadExecutor.h"
#include "jx/core/Assert.h"
#include "jx/core/Semaphore.h"

namespace {

using jx::test::InvariantRow;

using jx::core::String;

// Destroying an object that still has work in flight ends the process through the assertion handler.
class AsyncInvariantTest : public ::testing::TestWithParam<InvariantRow> {};

TEST_P(AsyncInvariantTest, BreakingItEndsTheProcessWithTheReport) {
    jx::test::expectBrokenInvariant(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Destruction, AsyncInvariantTest,
    ::testing::Values(
        InvariantRow{"ReactorWithQueuedTask",
                     [] {
                         jx::async::Reactor reactor;
                         reactor.post([] {});
                     },
                     "\\[this->idle\\(\\)\\|jx6/modules/async/src/reactor/Reactor\\|[0-9]+\\]"},
        InvariantRow{"SocketReactorWithArmedDelay",
                     [] {
                         jx::async::SocketReactor reactor(10);
                         reactor.delay([](bool) {}, 1000);
                     },
                     "\\[this->idle\\(\\)\\|jx6/modules/async/src/reactor/SocketReactor\\|[0-9]+\\]"},
        InvariantRow{"ExecutorWithRunningTask",
                     [] {
                         jx::core::Semaphore release;
                         auto executor = std::make_unique<jx::async::ThreadExecutor>();
                         executor->post([&] { release.wait(-1); });
                         executor.reset();
                     },
                     "\\[this->idle\\(\\)\\|jx6/modules/async/src/executor/ThreadExecutor\\|[0-9]+\\]"},
        InvariantRow{"SocketWithPendingReceive",
                     [] {
                         jx::async::SocketReactor reactor(10);
                         auto socket = std::make_unique<jx::async::TcpSocket>(&reactor);
                         jx::net::Socket peer;
                         jx::async::test::connectPair(reactor, *socket, peer);
                         socket->recv(
                             10, [](jx::core::Binary&) {}, -1);
                         socket.reset();
                     },
                     "\\[this->idle\\(\\)\\|jx6/modules/async/src/socket/TcpSocket\\|[0-9]+\\]"},
        InvariantRow{"LookupWithAnswerQueued",
                     [] {
                         jx::async::SocketReactor reactor(10);
                         auto lookup = std::make_unique<jx::async::StaticNameLookup>(&reactor);
                         lookup->lookup(String("h"), [](const jx::core::Array<jx::net::IpAddress>&) {});
                         lookup.reset();
                     },
                     "\\[m_inflight == 0\\|jx6/modules/async/src/util/StaticNameLookup\\|[0-9]+\\]"}),
    [](const ::testing::TestParamInfo<InvariantRow>& info) { return std::string(info.param.name); });

#ifndef NDEBUG
// Debug builds check the reactor's thread as the selector does: a change from another thread while one
// thread runs it ends the process.
TEST(ReactorThreadTest, AChangeFromAnotherThreadWhileRunningEndsTheProcess) {
    jx::test::expectBrokenInvariant(InvariantRow{
        "ReactorChangedFromAnotherThreadWhileRunning",
        [] {
            jx::async::SocketReactor reactor(10);
            reactor.post([&reactor] { std::thread([&reactor] { reactor.post([] {}); }).join(); });
            reactor.runOnce(0);
        },
        "\\[sameThread\\|jx6/modules/async/src/reactor/Reactor\\|[0-9]+\\]"});
}
#endif

}  // namespace
