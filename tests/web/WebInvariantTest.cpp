#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "jx/async/SocketReactor.h"
#include "jx/async/StaticNameLookup.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Assert.h"
#include "jx/web/DirectHttpClient.h"
#include "jx/web/HttpClientExchange.h"
#include "jx/web/HttpClientSession.h"

namespace {

using jx::core::String;
using jx::web::Http;

void reportToStderr(const String& report, const String& file, int line) {
    std::fprintf(stderr, "[%s|%s|%d]\n", report.utf8().c_str(), file.utf8().c_str(), line);
}

Http::Request get() {
    Http::Request request;
    request.method = "GET";
    request.target = "/";
    request.version = "HTTP/1.1";
    return request;
}

// Destroying an HTTP object with an operation in progress ends the process through the assertion
// handler: a callback would otherwise run on a destroyed object.
struct InvariantRow {
    const char* name;
    void (*breakIt)();
    const char* report;  // regular expression for "[expression|source|line]"
};

void PrintTo(const InvariantRow& row, std::ostream* os) {
    *os << row.name;
}

class WebInvariantTest : public ::testing::TestWithParam<InvariantRow> {};

TEST_P(WebInvariantTest, BreakingItEndsTheProcessWithTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            jx::core::setAssertHandler(&reportToStderr);
            GetParam().breakIt();
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), GetParam().report);
}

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
                         client->request(
                             "service:80", false, get(), [](Http::Response&) {}, -1);
                         client.reset();
                     },
                     "\\[this->idle\\(\\)\\|jx6/modules/web/src/http/DirectHttpClient\\|[0-9]+\\]"}),
    [](const ::testing::TestParamInfo<InvariantRow>& info) { return std::string(info.param.name); });

}  // namespace
