#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"
#include "tunnel_client/TunnelClient.h"
#include "tunnel_client/node/Node.h"

namespace tunnel::test {
namespace {

// What a node sends back in its answer to "tunnel_create" reaches the log as one bounded line.
struct AnswerRow {
    const char* name;
    std::function<Dict()> answer;
    std::string line;  // the whole line, after the level and the client's prefix
};

void PrintTo(const AnswerRow& row, std::ostream* os) {
    *os << row.name;
}

class TunnelLogPeerTextTest : public ::testing::TestWithParam<AnswerRow> {
  protected:
    void TearDown() override {
        client.reset();
        jx::core::Timer::resetTestClock();
    }

    jx::net::SocketEventSelector selector{1000};
    RecordingLog log;
    std::unique_ptr<TunnelClient> client = std::make_unique<TunnelClient>(
        &log, &selector, LoginInfo{"tok", "1.0"}, 77, jx::net::IpAddress(0x7F000001u), "", false);
};

TEST_P(TunnelLogPeerTextTest, NodeTextStaysOnOneBoundedLine) {
    const AnswerRow& row = GetParam();
    FakeNode node(&selector);
    serveLogin(node);
    serveLatency(node, 5);
    node.handlers["tunnel_create"] = [&row](const Dict&) { return row.answer(); };
    ASSERT_TRUE(client->addNode(node.address(), "standard"));
    const auto logged = [&] { return log.count("Tunnel created.") + log.count("Client open failed:"); };
    ASSERT_TRUE(pumpUntil(
        selector,
        [&] {
            client->tick();
            return logged() > 0;
        },
        10000));

    std::string line;
    for (const std::string& l : log.lines) {
        if (l.find("Tunnel created.") != std::string::npos ||
            l.find("Client open failed:") != std::string::npos)
            line = l;
    }
    const std::string switchText = maskedAddress(node.address()).utf8();
    std::string expected = row.line;
    const size_t at = expected.find("$SWITCH");
    if (at != std::string::npos)
        expected.replace(at, 7, switchText);
    EXPECT_EQ(line, expected);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
}

const std::string kCut(253, 'x');

INSTANTIATE_TEST_SUITE_P(
    Rows, TunnelLogPeerTextTest,
    ::testing::Values(
        AnswerRow{"TunnelIdWithCrLf",
                  [] {
                      return Dict{{"tunnel_id", Binary("t-1\r\ninfo [Client] [127.0.0.1] forged")}};
                  },
                  "info [Client] [127.0.0.1] Tunnel created. Switch:$SWITCH, Tunnel:77-"
                  "t-1\\x0D\\x0Ainfo [Client] [127.0.0.1] forged"},
        AnswerRow{"TunnelIdOfFiveMegabytes",
                  [] {
                      return Dict{{"tunnel_id", Binary(std::string(5 << 20, 'x'))}};
                  },
                  "info [Client] [127.0.0.1] Tunnel created. Switch:$SWITCH, Tunnel:77-" + kCut + "..."},
        AnswerRow{"ErrorTextWithCrLf",
                  [] {
                      return Dict{{"error_code", Binary("403")}, {"error_msg", Binary("no\r\nwarn forged")}};
                  },
                  "warn [Client] [127.0.0.1] Client open failed:403-no\\x0D\\x0Awarn forged"}),
    [](const ::testing::TestParamInfo<AnswerRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunnel::test
