// A tunnel client's node comparisons are console lines of its log: they reach standard output, with
// their texts as they are, only where the session's log writes to the console, and nowhere when the
// log keeps nothing there (logging off), so a host's own standard output stays its own.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "TunnelTestSupport.h"
#include "jx/util/ConsoleLogRecorder.h"
#include "jx/util/ThreadSafeLogRecorder.h"
#include "tunnel_client/TunnelClient.h"
#include "tunnel_client/node/Node.h"

namespace tunnel::test {
namespace {

struct LogRow {
    const char* name;
    jx::util::ILogRecorder* (*log)();  // the session's recorder; null: none
    bool printed;
};

jx::util::ILogRecorder* consoleLog() {
    static jx::util::ConsoleLogRecorder console;
    return &console;
}

class SelectorConsoleLinesTest : public ::testing::TestWithParam<LogRow> {};

TEST_P(SelectorConsoleLinesTest, FollowTheLogsConsole) {
    const LogRow& row = GetParam();
    jx::net::SocketEventSelector selector{1000};
    FakeNode node(&selector);
    serveLogin(node);
    serveLatency(node, 5);
    TunnelClient client(row.log(), &selector, LoginInfo{"tok", "1.0"}, 77, jx::net::IpAddress(0x7F000001u),
                        "", false);
    ASSERT_TRUE(client.addNode(node.address(), "standard"));

    ::testing::internal::CaptureStdout();
    const bool open = pumpUntil(
        selector,
        [&] {
            client.tick();
            return client.isOpen();
        },
        5000);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(open);

    const std::regex compare(
        "(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} \\[Selector\\] Compare " +
        std::regex_replace(maskedAddress(node.address()).utf8(), std::regex("[.*]"), "\\$&") +
        " [0-9]+ms for standard\n");
    EXPECT_EQ(row.printed, std::regex_search(out, compare)) << out;
    if (!row.printed) {
        EXPECT_EQ(std::string::npos, out.find("[Selector]")) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, SelectorConsoleLinesTest,
    ::testing::Values(LogRow{"ToTheConsole", consoleLog, true},
                      LogRow{"ThroughTheThreadSafeRecorder",
                             [] {
                                 static jx::util::ThreadSafeLogRecorder safe(consoleLog());
                                 return static_cast<jx::util::ILogRecorder*>(&safe);
                             },
                             true},
                      LogRow{"KeptInMemoryOnly",
                             [] {
                                 static RecordingLog recording;
                                 return static_cast<jx::util::ILogRecorder*>(&recording);
                             },
                             false},
                      LogRow{"NoLog", [] { return static_cast<jx::util::ILogRecorder*>(nullptr); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunnel::test
