// Starts while the API server is down or broken in ways a real front can break (no answer, an answer
// that stops after its head, bytes that are no HTTP, a 10 MiB body): protect_start gives up with 1009
// and a reason within the time the host lookup and the account call allow, and leaves no thread and no
// descriptor behind.
#include <dirent.h>

#include <cstdio>
#include <string>

#include "ProtectTestbed.h"

namespace e2e {
namespace {

size_t entriesOf(const char* directory) {
    size_t count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// This process's threads and open descriptors (the listing's own descriptor counted in both).
struct Footprint {
    size_t threads = entriesOf("/proc/self/task");
    size_t descriptors = entriesOf("/proc/self/fd");
    bool operator==(const Footprint& other) const {
        return threads == other.threads && descriptors == other.descriptors;
    }
};

struct ApiFaultRow {
    const char* name;
    // The API server's switch; empty: the server is down.
    const char* command;
};

void PrintTo(const ApiFaultRow& row, std::ostream* out) {
    *out << row.name;
}

// The longest a start may take against a broken server: the host lookup's probe (2 s to connect, 7 s
// for the ping, a little to shut down), then the 15 s account call, with room for a loaded machine.
constexpr int kStartLimitMs = 40000;

class ProtectApiFaultTest : public ProtectTestbed, public testing::WithParamInterface<ApiFaultRow> {};

TEST_P(ProtectApiFaultTest, StartFailsInTimeWithAReasonAndLeavesNothingRunning) {
    const ApiFaultRow& row = GetParam();
    if (*row.command == '\0') {
        stopApi();
    } else {
        ASSERT_TRUE(apiCommand(row.command));
    }
    const Footprint before;

    const auto started = Clock::now();
    EXPECT_EQ(PROTECT_ERR_START_FAILED, protect_start(startConfig(kAccessKey).c_str()));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    const std::string error = protect_error();
    std::printf("%s: 1009 after %lld ms: %s\n", row.name, static_cast<long long>(tookMs), error.c_str());
    RecordProperty("start_ms", static_cast<int>(tookMs));
    EXPECT_LT(tookMs, kStartLimitMs);
    EXPECT_TRUE(startsWith(error, "Failed to create client: ")) << error;
    EXPECT_GT(error.size(), std::string("Failed to create client: ").size()) << "the transport says why";
    EXPECT_TRUE(containsLine(logLines(), "[Launcher] Failed to create client: "));

    protect_stop();
    Footprint after;
    // Threads end just after they signal; give them a moment.
    waitFor([&] { return (after = Footprint()) == before; }, 5000);
    EXPECT_EQ(before.threads, after.threads) << "threads left behind";
    EXPECT_EQ(before.descriptors, after.descriptors) << "descriptors left behind";
    for (uint16_t port : kForwardPorts)
        EXPECT_FALSE(acceptsConnections(port)) << port;
}

// The host lookup's ping meets the broken answers of the first rows; with a method named, the ping is
// answered and the account call meets them.
INSTANTIATE_TEST_SUITE_P(
    Server, ProtectApiFaultTest,
    testing::Values(ApiFaultRow{"Down", ""}, ApiFaultRow{"NeverAnswers", "break hang"},
                    ApiFaultRow{"AnswersGarbage", "break garbage"},
                    ApiFaultRow{"NeverAnswersTheAccountCall", "break hang client.create"},
                    ApiFaultRow{"StallsTheAccountCallAfterItsHead", "break stall client.create"},
                    ApiFaultRow{"AnswersTheAccountCallWithGarbage", "break garbage client.create"},
                    ApiFaultRow{"AnswersTheAccountCallWithTenMebibytes", "break huge client.create"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
