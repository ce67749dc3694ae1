// Starts of protection in a row on one device: the API calls each start makes, the launcher's lines, the
// client token kept enciphered between them, and traffic through both ports of the forward's range.
#include <string>
#include <vector>

#include "ProtectTestbed.h"

namespace e2e {
namespace {

using ProtectAccountTest = ProtectTestbed;

const std::string kAccount = "/api/account";
const std::string kApp = "/api/app";

struct StartRow {
    const char* name;
    const char* apiSwitch;           // switched on before the start, or null
    std::vector<std::string> calls;  // request paths, in order
    std::vector<std::string> lines;  // launcher lines, in order
    bool creates;                    // a client is created, so a new token is stored
};

TEST_F(ProtectAccountTest, FirstStartCreatesTheClientLaterOnesLogInAndARefusedTokenIsReplaced) {
    const std::vector<std::string> clientLines = {
        "[Launcher] Node 127.*.*.1:17001 added on type standard",
        "[Launcher] Node 127.*.*.1:17002 added on type standard",
        "[Launcher] Node 127.*.*.1:17003 added on type defence",
        "[Launcher] TCP forward added on 127.0.0.1:18081",
        "[Launcher] TCP forward added on 127.0.0.1:18082",
        "[Launcher] Client-0 has been inited for Target #1 (ClientIP: 127.0.0.1, FastTick:false)",
    };
    auto with = [&clientLines](std::vector<std::string> lines) {
        lines.insert(lines.end(), clientLines.begin(), clientLines.end());
        return lines;
    };
    const StartRow rows[] = {
        {"first start on empty storage",
         nullptr,
         {kAccount, kAccount, kApp},
         with(
             {"[Launcher] Client created.", "[Launcher] Client updated.", "[Launcher] Target list updated."}),
         true},
        {"second start",
         nullptr,
         {kAccount, kApp},
         with({"[Launcher] Client updated.", "[Launcher] Target list updated."}),
         false},
        {"token refused with 101",
         "refuse",
         {kAccount, kAccount, kAccount, kApp},
         with({"[Launcher] Failed to login client: Unknown client token", "[Launcher] Reset token.",
               "[Launcher] Client created.", "[Launcher] Client updated.",
               "[Launcher] Target list updated."}),
         true},
    };
    std::string token;
    for (const StartRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.apiSwitch) {
            ASSERT_TRUE(apiCommand(row.apiSwitch));
        }
        ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
        EXPECT_EQ(row.calls, apiCalls());
        const std::vector<std::string> lines = newLogLines();
        EXPECT_TRUE(containsInOrder(lines, row.lines));
        EXPECT_EQ(row.creates, containsLine(lines, "Client created."));

        // The service knows exactly the one token the library keeps; a refused one is gone on both sides.
        const std::string stored = storedToken();
        EXPECT_FALSE(stored.empty());
        EXPECT_EQ(std::vector<std::string>{stored}, serverTokens());
        EXPECT_EQ(row.creates, stored != token);
        token = stored;
        EXPECT_EQ(std::string::npos, testbed::probe::readWholeFile(propertiesPath()).find(token))
            << "the token is kept enciphered";

        for (uint16_t port : kForwardPorts)
            EXPECT_TRUE(echoRoundTrip(port)) << port;
        EXPECT_TRUE(lockFileExists());

        protect_stop();
        EXPECT_TRUE(containsLine(newLogLines(), "[Launcher] All Clients Removed."));
        EXPECT_FALSE(lockFileExists());
        for (uint16_t port : kForwardPorts)
            EXPECT_FALSE(acceptsConnections(port)) << port;
    }
}

}  // namespace
}  // namespace e2e
