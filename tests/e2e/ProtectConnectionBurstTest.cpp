// A burst of short connections through one forward port: each connects, has 5 bytes echoed and
// closes at once. Far more of them than the forward may hold at a time must all be served: a closed
// connection gives its place back as soon as its stream has ended, not when its lingering close is over.
// Once the burst is over, the process holds no more descriptors than before it: the node answers every
// close with its own once the target has ended, and the forward then closes the connection at once
// instead of keeping it for its last bytes.
#include <dirent.h>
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
// Descriptors that other work of the process may hold for a moment (a log file, a measurement of a node).
constexpr long kSlack = 8;
// How soon after the burst the descriptors are back: the last connections' closes travel through the
// tunnel and back, the echo target's threads end theirs; a second is far more than that takes.
constexpr int kReleasedWithinMs = 1000;

long openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;  // the directory's own
}

TEST_F(ProtectConnectionBurstTest, EveryShortConnectionOfABurstIsEchoed) {
    // Closed connections linger for their last bytes with a descriptor each.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max(limit.rlim_cur, std::min<rlim_t>(4 * kConnections + 256, limit.rlim_max));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    ASSERT_TRUE(waitFor([] { return echoRoundTrip(kForwardPorts[0]); }, 10000));
    const long idle = openDescriptors();
    ASSERT_GT(idle, 0);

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
    const bool released = waitFor([&] { return openDescriptors() <= idle + kSlack; }, kReleasedWithinMs);
    EXPECT_TRUE(released) << openDescriptors() << " descriptors open, " << idle << " before the burst";
}

}  // namespace
}  // namespace e2e
