// A burst of short connections through one forward port: each connects, has 5 bytes echoed and
// closes at once. Far more of them than the forward may hold at a time must all be served: a closed
// connection gives its place back as soon as its stream has ended, not when its lingering close is over.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ProtectTestbed.h"

namespace e2e {
namespace {

using ProtectConnectionBurstTest = ProtectTestbed;

// Several times the 1024 live channels of a forward.
constexpr int kConnections = 4000;
constexpr int kClientThreads = 2;

TEST_F(ProtectConnectionBurstTest, EveryShortConnectionOfABurstIsEchoed) {
    // Closed connections linger for their last bytes with a descriptor each.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max(limit.rlim_cur, std::min<rlim_t>(4 * kConnections + 256, limit.rlim_max));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    ASSERT_TRUE(waitFor([] { return echoRoundTrip(kForwardPorts[0]); }, 10000));

    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::atomic<int> firstFailure{-1};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClientThreads; ++t) {
        clients.emplace_back([&] {
            for (int i = next++; i < kConnections; i = next++) {
                char text[16];
                std::snprintf(text, sizeof text, "%05d", i);  // 5 bytes, different for every connection
                if (echoRoundTrip(kForwardPorts[0], text))
                    continue;
                if (failed++ == 0)
                    firstFailure = i;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(0, failed.load()) << "of " << kConnections << " connections, the first failed being number "
                                << firstFailure.load();
}

}  // namespace
}  // namespace e2e
