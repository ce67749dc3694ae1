// Starts that cannot protect anything: each returns 1009 with the reason protect_error() gives, leaves
// no forward behind, and a second process on the same access key leaves the first one running.
#include <string>

#include "ProtectTestbed.h"
#include "testbed/ChildProgram.h"

namespace e2e {
namespace {

// What the service does before the start.
enum class Service { Serves, ListsNoTarget, IsDown };

struct FailureRow {
    const char* name;
    Service service;
    std::string accessKey;
    // The error text is the whole expected text, or starts with it and goes on when `prefixOnly`.
    std::string error;
    bool prefixOnly;
    std::string logLine;
};

void PrintTo(const FailureRow& row, std::ostream* out) {
    *out << row.name;
}

class ProtectStartFailureTest : public ProtectTestbed, public testing::WithParamInterface<FailureRow> {};

TEST_P(ProtectStartFailureTest, FailsWithTheReasonAndLeavesNoForward) {
    const FailureRow& row = GetParam();
    if (row.service == Service::ListsNoTarget) {
        ASSERT_TRUE(apiCommand("empty"));
    }
    if (row.service == Service::IsDown)
        stopApi();
    EXPECT_EQ(PROTECT_ERR_START_FAILED, protect_start(startConfig(row.accessKey).c_str()));
    const std::string error = protect_error();
    if (row.prefixOnly) {
        EXPECT_TRUE(startsWith(error, row.error)) << error;
        EXPECT_GT(error.size(), row.error.size()) << "the transport says why";
    } else {
        EXPECT_EQ(row.error, error);
    }
    EXPECT_TRUE(containsLine(logLines(), row.logLine)) << row.logLine;
    for (uint16_t port : kForwardPorts)
        EXPECT_FALSE(acceptsConnections(port)) << port;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ProtectStartFailureTest,
    testing::Values(FailureRow{"UnknownAccessKey", Service::Serves, "00000000000000000000000000000000",
                               "Failed to create client: Unknown access key", false,
                               "[Launcher] Failed to create client: Unknown access key"},
                    FailureRow{"EmptyTargetList", Service::ListsNoTarget, kAccessKey, "Target list is empty",
                               false, "[Launcher] Target list is empty!"},
                    FailureRow{"NoService", Service::IsDown, kAccessKey, "Failed to create client: HTTP: ",
                               true, "[Launcher] Failed to create client: HTTP: "}),
    [](const auto& info) { return std::string(info.param.name); });

using ProtectSecondProcessTest = ProtectTestbed;

TEST_F(ProtectSecondProcessTest, IsRefusedWithoutAReasonWhileTheFirstKeepsRunning) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    apiCalls();
    newLogLines();

    // The same documents directory and access key from another process.
    testbed::probe::ChildProgram other({PROTECT_TEST_KESTRUN, kAccessKey});
    ASSERT_TRUE(other.started());
    EXPECT_EQ("protect_start => 1009", other.outLine(30000));
    EXPECT_EQ("protect_error => ", other.errLine(5000));
    ASSERT_TRUE(other.exited(10000));
    EXPECT_EQ(1, other.exitStatus());

    // The second instance stopped at the storage lock, before any call to the service.
    EXPECT_TRUE(apiCalls().empty());
    EXPECT_FALSE(containsLine(newLogLines(), "All Clients Removed."));
    for (uint16_t port : kForwardPorts)
        EXPECT_TRUE(echoRoundTrip(port)) << port;
}

}  // namespace
}  // namespace e2e
