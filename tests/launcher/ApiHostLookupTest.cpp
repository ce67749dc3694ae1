#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "InvariantTestSupport.h"
#include "async/AsyncTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/ThreadExecutor.h"
#include "jx/core/Array.h"
#include "jx/net/IpAddress.h"
#include "jx/net/URL.h"
#include "tunnel_launcher/api/ApiHostLookup.h"

namespace {

using jx::async::test::runUntil;
using jx::core::Array;
using jx::core::String;
using jx::net::IpAddress;
using tunnel::ApiHostLookup;
using tunnel::test::HttpTestServer;
using tunnel::test::ReceivedRequest;
using tunnel::test::RecordingLog;
using tunnel::test::Reply;
using tunnel::test::RpcService;

using Groups = std::vector<std::vector<std::string>>;

Array<Array<String>> toGroups(const Groups& groups) {
    Array<Array<String>> out;
    for (const auto& group : groups) {
        Array<String> entries;
        for (const std::string& entry : group)
            entries.append(String(entry.c_str()));
        // An empty group is kept as an empty entry, so the group numbers in the log match the
        // positions in the test's list.
        out.append(entries);
    }
    return out;
}

// What one lookup answered.
struct Answer {
    // Tells an empty answer from no answer at all, since addresses is empty in both cases.
    bool delivered = false;
    std::vector<std::string> addresses;
    bool lastEmpty = false;
};

// A lookup on its own reactor and executor, as the API client holds it; the log keeps its lines.
class ApiHostLookupTest : public ::testing::Test {
  protected:
    // Runs one lookup of host to its answer, lets the race end, and brings everything to rest.
    // whileRacing runs once the lookup is under way.
    Answer lookup(const Groups& groups, const String& url, const String& host = "api",
                  const std::function<void(ApiHostLookup&)>& whileRacing = nullptr, int limitMs = 15000) {
        // Declared outside the inner block so that the lookup, which holds pointers to both, is
        // destroyed before them.
        jx::async::SocketReactor reactor(10);
        jx::async::ThreadExecutor executor;
        Answer answer;
        {
            ApiHostLookup lookup(&reactor, &executor, toGroups(groups), jx::net::URL(url), "", &log);
            lookup.lookup(host, [&](const Array<IpAddress>& addresses) {
                answer.delivered = true;
                for (const IpAddress& address : addresses)
                    answer.addresses.push_back(address.toString().utf8());
            });
            if (whileRacing)
                whileRacing(lookup);
            // EXPECT, because gtest's ASSERT cannot be used in a function that returns a value.
            // After a time-out the second wait still runs, giving the lookup a chance to come to
            // rest before it is destroyed.
            EXPECT_TRUE(runUntil(
                reactor, [&] { return answer.delivered; }, limitMs));
            // The answer can arrive while other work is still ending, and the lookup must not be
            // destroyed with a call in flight. This wait has its own 15 s, whatever limitMs the
            // test chose.
            EXPECT_TRUE(runUntil(
                reactor, [&] { return executor.idle() && lookup.inflight() == 0 && reactor.idle(); }, 15000));
            answer.lastEmpty = lookup.lastAnswerEmpty();
        }
        return answer;
    }

    // The log, each line matched against a regular expression in order.
    void expectLog(const std::vector<std::string>& patterns) {
        const std::vector<std::string> lines = log.lines();
        // The sizes must agree before patterns[i] is read. A failure here leaves expectLog but not
        // the calling test.
        ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
                << lines[i] << " !~ " << patterns[i];
    }

    static size_t pings(const HttpTestServer& server) {
        size_t n = 0;
        for (const ReceivedRequest& request : server.requests())
            n += tunnel::test::isPing(request) ? 1 : 0;
        return n;
    }

    RpcService service;
    // Member order matters: the handler reads service, so service is built before the server and
    // destroyed after it, and url below needs the server's port.
    HttpTestServer server{[this](const ReceivedRequest& request) { return service.result(request); }};
    String url = tunnel::test::apiUrl("127.0.0.1", server.port());
    RecordingLog log;
};

const std::vector<std::string> kLoopbackAnswer{"127.0.0.1"};

struct DuplicateRow {
    const char* name;
    std::vector<std::string> group;
};

// gtest finds this overload by argument type and prints the row's name instead of its raw bytes.
void PrintTo(const DuplicateRow& row, std::ostream* os) {
    *os << row.name;
}

class ApiHostLookupDuplicateTest : public ApiHostLookupTest,
                                   public ::testing::WithParamInterface<DuplicateRow> {};

TEST_P(ApiHostLookupDuplicateTest, AnAddressIsProbedOncePerGroup) {
    const Answer answer = lookup({GetParam().group}, url);
    EXPECT_EQ(answer.addresses, kLoopbackAnswer);
    EXPECT_EQ(pings(server), 1u);
    // The open end of the pattern counts a ping line with any outcome, so a duplicate that was
    // merely skipped would also raise the count to 2.
    EXPECT_EQ(log.count(R"(info \[Dns\] ping 127\.\*\.\*\.1 .*)"), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, ApiHostLookupDuplicateTest,
                         ::testing::Values(DuplicateRow{"SameAddressTwice", {"127.0.0.1", "127.0.0.1"}},
                                           DuplicateRow{"NameResolvingToAListedAddress",
                                                        {"localhost", "127.0.0.1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiHostLookupTest, EmptyGroupsFailAtOnceAndTheNextGroupIsTried) {
    // Group 0 has no entry and group 1 holds one empty string. Neither leaves a ping line, so the
    // first ping belongs to group 2.
    const Answer answer = lookup({{}, {""}, {"127.0.0.1"}}, url);
    EXPECT_EQ(answer.addresses, kLoopbackAnswer);
    EXPECT_FALSE(answer.lastEmpty);
    expectLog({
        R"(info \[Dns\] race group=0 fail)",
        R"(info \[Dns\] race group=1 fail)",
        R"(info \[Dns\] ping 127\.\*\.\*\.1 [0-9]+ms ok)",
        R"(info \[Dns\] race group=2 winner=127\.\*\.\*\.1 ok)",
    });
}

TEST_F(ApiHostLookupTest, LiveAddressWinsOverARefusingOne) {
    const Answer answer = lookup({{"127.0.0.2", "127.0.0.1"}}, url);
    EXPECT_EQ(answer.addresses, kLoopbackAnswer);
    // The refused probe usually ends first; when the live one was quicker it is skipped.
    EXPECT_EQ(log.count(R"(info \[Dns\] ping 127\.\*\.\*\.2 ([0-9]+ms fail connect|skip))"), 1);
    // A plain comparison, so the dots and asterisks are literal. The winner's line must come after
    // both ping lines, whichever probe ended first.
    EXPECT_EQ(log.lines().back(), "info [Dns] race group=0 winner=127.*.*.1 ok");
}

TEST_F(ApiHostLookupTest, AllGroupsFailingAnswerAnEmptyList) {
    const Answer answer = lookup({{"127.0.0.2"}, {"127.0.0.3", "0.0.0.0"}}, url);
    EXPECT_TRUE(answer.delivered);
    EXPECT_TRUE(answer.addresses.empty());
    EXPECT_TRUE(answer.lastEmpty);
    expectLog({
        R"(info \[Dns\] ping 127\.\*\.\*\.2 [0-9]+ms fail connect)",
        R"(info \[Dns\] race group=0 fail)",
        R"(info \[Dns\] ping 127\.\*\.\*\.3 [0-9]+ms fail connect)",
        R"(info \[Dns\] race group=1 fail)",
        R"(info \[Dns\] race fail)",
    });
}

// The probe calls the API under the URL's host name, whatever that name resolves to elsewhere, and the
// winner answers every name asked for.
TEST_F(ApiHostLookupTest, WinnerAnswersWhateverTheNameResolvesTo) {
    const Answer answer =
        lookup({{"localhost"}}, tunnel::test::apiUrl("api.invalid", server.port()), "api.invalid");
    EXPECT_EQ(answer.addresses, kLoopbackAnswer);
    // Stops the test before requests()[0] is read from an empty list.
    ASSERT_EQ(pings(server), 1u);
    EXPECT_EQ(tunnel::test::headerOf(server.requests()[0].head, "Host"),
              "api.invalid:" + std::to_string(server.port()));
    expectLog({
        R"(info \[Dns\] resolve 'l' [0-9]+ms ok addrs=1)",
        R"(info \[Dns\] ping 127\.\*\.\*\.1 [0-9]+ms ok)",
        R"(info \[Dns\] race group=0 winner=127\.\*\.\*\.1 ok)",
    });
}

TEST_F(ApiHostLookupTest, UnresolvableNameFailsItsGroup) {
    const Answer answer = lookup({{"name.invalid"}}, url);
    EXPECT_TRUE(answer.addresses.empty());
    expectLog({
        R"(info \[Dns\] resolve 'n' [0-9]+ms fail)",
        R"(info \[Dns\] race group=0 fail)",
        R"(info \[Dns\] race fail)",
    });
}

TEST_F(ApiHostLookupTest, EmptyHostIsAnsweredWithoutRacing) {
    // The group would win if it were raced, so the empty answer, empty log and unused server
    // together show that no race began.
    const Answer answer = lookup({{"127.0.0.1"}}, url, "");
    EXPECT_TRUE(answer.delivered);
    EXPECT_TRUE(answer.addresses.empty());
    EXPECT_TRUE(answer.lastEmpty);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(server.requests().empty());
}

// How a probe that reached the service but got no usable ping answer fails.
struct ProbeFailureRow {
    const char* name;
    std::function<Reply(const RpcService&, const ReceivedRequest&)> reply;
    const char* error;
};

void PrintTo(const ProbeFailureRow& row, std::ostream* os) {
    *os << row.name;
}

class ApiHostLookupProbeTest : public ApiHostLookupTest,
                               public ::testing::WithParamInterface<ProbeFailureRow> {};

TEST_P(ApiHostLookupProbeTest, ProbeFailsWithItsReason) {
    // A copy, which the handler below copies again, so the server's thread never depends on the
    // test parameter.
    const ProbeFailureRow row = GetParam();
    HttpTestServer failing(
        [row](const ReceivedRequest& request) { return row.reply(RpcService(), request); });
    const Answer answer = lookup({{"127.0.0.1"}}, tunnel::test::apiUrl("127.0.0.1", failing.port()));
    EXPECT_TRUE(answer.addresses.empty());
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The row's error goes into the expression unescaped, so a row with characters special to
    // regular expressions must escape them itself.
    const std::regex expected(R"(info \[Dns\] ping 127\.\*\.\*\.1 [0-9]+ms fail )" + std::string(row.error));
    EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ApiHostLookupProbeTest,
    ::testing::Values(
        ProbeFailureRow{
            "HttpStatus",
            [](const RpcService&, const ReceivedRequest&) {
                return Reply{tunnel::test::httpReply(503, "Service Unavailable", "busy"), {}, false};
            },
            "http 503"},
        ProbeFailureRow{"RpcErrorOnOneLine",
                        [](const RpcService& rpc, const ReceivedRequest& request) {
                            // The doubled backslashes reach the JSON as escapes, so the parsed
                            // message is "service", CR, LF, "closed", LF. The log must show CR and
                            // LF as two spaces and drop the final LF, giving "service  closed".
                            return rpc.error(request, 7, "service\\r\\nclosed\\n");
                        },
                        "service  closed"},
        ProbeFailureRow{"AnswerToAnotherCall",
                        [](const RpcService& rpc, const ReceivedRequest& request) {
                            // The same null result that a good ping gets, but with the id one
                            // higher: a call with id 5 is answered with id 6, so the id alone
                            // makes the probe fail.
                            return rpc.answer(request, "{\"id\":" + std::to_string(rpc.callId(request) + 1) +
                                                           ",\"jsonrpc\":\"2.0\",\"result\":null}");
                        },
                        "JSON-RPC 响应中的 'id' 与请求的不一致"},
        ProbeFailureRow{"NoAnswer",
                        [](const RpcService&, const ReceivedRequest&) {
                            // With the last field true the probe fails as "connect", like a
                            // refused connection. With false, as in StopEndsARaceUnderWay, the
                            // ping is left hanging.
                            return Reply{"", {}, true};
                        },
                        "connect"}),
    [](const auto& info) { return std::string(info.param.name); });

// The owner going away stops a race that hangs on an unanswered ping long before the ping's 7 s
// time-out, and the groups after it are not tried.
TEST_F(ApiHostLookupTest, StopEndsARaceUnderWay) {
    HttpTestServer silent([](const ReceivedRequest&) { return Reply{"", {}, false}; });
    // The 3000 ms limit is below the ping's own time-out, so a stop() without effect would fail
    // the wait for the answer.
    const Answer answer = lookup(
        {{"127.0.0.1"}, {"127.0.0.1"}}, tunnel::test::apiUrl("127.0.0.1", silent.port()), "api",
        [&](ApiHostLookup& lookup) {
            // Waiting for the request to arrive makes sure that stop() meets a ping already sent,
            // not a race that has yet to start.
            EXPECT_TRUE(tunnel::test::waitFor([&] { return !silent.requests().empty(); }, 5000));
            lookup.stop();
        },
        3000);
    EXPECT_TRUE(answer.addresses.empty());
    // The second group leaves no line, and neither does the closing "race fail" that ends a lookup
    // whose groups were all tried.
    expectLog({
        R"(info \[Dns\] ping 127\.\*\.\*\.1 skip)",
        R"(info \[Dns\] race group=0 fail)",
    });
}

void destroyWithAnAnswerOutstanding() {
    jx::async::SocketReactor reactor(10);
    jx::async::ThreadExecutor executor;
    ApiHostLookup lookup(&reactor, &executor, Array<Array<String>>(), jx::net::URL("http://api/"), "",
                         nullptr);
    // An empty host needs no race, yet its answer is still outstanding when lookup() returns. The
    // reactor is never run here, so the lookup is destroyed at the end of the function with
    // m_inflight above zero.
    lookup.lookup("", [](const Array<IpAddress>&) {});
}

TEST(ApiHostLookupInvariantTest, DestroyedWithALookupInFlight) {
    // The pattern pins the condition's text, the path and the number after it, so a change to any
    // of these in the reported message has to be repeated here.
    jx::test::expectBrokenInvariant(
        {"InFlight", &destroyWithAnAnswerOutstanding,
         R"(\[m_inflight == 0\|kernel/src/tunnel_launcher/api/ApiHostLookup\|70\])"});
}

}  // namespace
