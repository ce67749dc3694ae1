/*
 * Checks that destroying a session, an exchange or a client while it is busy trips its idle()
 * assertion. Each row holds a lambda that starts an operation and destroys the object straight
 * away, together with a pattern for the expected report. The test hands the row to
 * expectBrokenInvariant, which the web tests share with other invariant tests through
 * InvariantTestSupport.h.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "InvariantTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/StaticNameLookup.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Assert.h"
#include "jx/web/DirectHttpClient.h"
#include "jx/web/HttpClientExchange.h"
#include "jx/web/HttpClientSession.h"

namespace {

using jx::test::InvariantRow;

using jx::web::Http;

// A minimal request, enough to start an operation in each row.
Http::Request get() {
    Http::Request request;
    request.method = "GET";
    request.target = "/";
    request.version = "HTTP/1.1";
    return request;
}

// Destroying an HTTP object with an operation in progress ends the process through the assertion
// handler: a callback would otherwise run on a destroyed object.
class WebInvariantTest : public ::testing::TestWithParam<InvariantRow> {};

TEST_P(WebInvariantTest, BreakingItEndsTheProcessWithTheReport) {
    jx::test::expectBrokenInvariant(GetParam());
}

// The patterns are regular expressions, so brackets, parentheses and bars are escaped. The line
// number is matched as any digits, so edits that shift the assertion do no harm, but renaming
// idle() or moving a source file means changing the pattern.
INSTANTIATE_TEST_SUITE_P(
    Destruction, WebInvariantTest,
    ::testing::Values(
        InvariantRow{"SessionSendingAHead",
                     [] {
                         jx::async::SocketReactor reactor(10);
                         jx::async::TcpSocket socket(&reactor);
                         auto session = std::make_unique<jx::web::HttpClientSession>(&socket, 0);
                         session->sendHead(
                             get(), [](bool) {}, -1);
                         // Destroys the session at a chosen point, while the socket and reactor it
                         // uses still exist. Nothing runs the reactor between sendHead and here,
                         // so the send has had no turn of the loop in which to finish.
                         session.reset();
                     },
                     "\\[this->idle\\(\\)\\|jx6/modules/web/src/http/HttpClientSession\\|[0-9]+\\]"},
        InvariantRow{"ExchangeSendingARequest",
                     [] {
                         jx::async::SocketReactor reactor(10);
                         jx::async::TcpSocket socket(&reactor);
                         auto exchange = std::make_unique<jx::web::HttpClientExchange>(&socket, 0, 0);
                         exchange->sendRequest(
                             get(), [](bool) {}, -1);
                         exchange.reset();
                     },
                     "\\[this->idle\\(\\)\\|jx6/modules/web/src/http/HttpClientExchange\\|[0-9]+\\]"},
        InvariantRow{"ClientWithARequestInProgress",
                     [] {
                         jx::async::SocketReactor reactor(10);
                         jx::async::StaticNameLookup lookup(&reactor);
                         auto client =
                             std::make_unique<jx::web::DirectHttpClient>(&reactor, &lookup, 1000, 0);
                         // The client takes the reactor and a name lookup instead of a socket, so
                         // this row covers a whole request rather than one stage of it.
                         client->request(
                             "service:80", false, get(), [](Http::Response&) {}, -1);
                         client.reset();
                     },
                     "\\[this->idle\\(\\)\\|jx6/modules/web/src/http/DirectHttpClient\\|[0-9]+\\]"}),
    [](const ::testing::TestParamInfo<InvariantRow>& info) { return std::string(info.param.name); });

}  // namespace
