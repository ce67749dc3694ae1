// Starts that cannot protect anything: each returns 1009 with the reason protect_error() gives and
// leaves no forward behind.
#include <string>

#include "ProtectTestbed.h"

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

}  // namespace
}  // namespace e2e
