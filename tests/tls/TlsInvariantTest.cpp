#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "InvariantTestSupport.h"
#include "TlsTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Assert.h"
#include "jx/tls/TlsContext.h"
#include "jx/tls/TlsFilter.h"

namespace {

// The inner stream's callbacks refer to the filter: destroying it with a handshake under way ends the
// process through the assertion handler.
TEST(TlsInvariantTest, DestroyingABusyFilterEndsTheProcessWithTheReport) {
    jx::test::useThreadsafeDeathTests();
    EXPECT_EXIT(
        {
            jx::core::setAssertHandler(&jx::test::reportToStderr);
            jx::async::SocketReactor reactor(10);
            jx::tls::TlsContext context;
            context.setVerify(false);
            jx::async::TcpSocket socket(&reactor);
            jx::net::Socket peer;
            jx::async::test::connectPair(reactor, socket, peer);
            auto filter =
                std::make_unique<jx::tls::TlsFilter>(&socket, &context, jx::tls::TlsFilter::kClient);
            filter->handshake([](bool) {}, -1);
            filter.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(255),
        "\\[this->idle\\(\\)\\|jx6/modules/tls/src/stream/TlsFilter\\|[0-9]+\\]");
}

}  // namespace
