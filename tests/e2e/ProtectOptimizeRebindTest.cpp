// A busy tunnel on a standard node is moved to the bandwidth node beside it: the keep service attaches
// the tunnel there on its own, with nothing wrong with the old node, and leaves the old node only then.
// Neither the connections in flight nor the ones an application opens meanwhile may notice.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ProtectTestbed.h"
#include "testbed/AppStream.h"

namespace e2e {
namespace {

class ProtectOptimizeRebindTest : public ProtectTestbed {
  protected:
    ProtectOptimizeRebindTest() { m_secondNodeType = "bandwidth"; }
};

// Streams one after another keep the tunnel above the optimise threshold (512 KiB/s over 10 s) and one
// of them in flight whenever the tunnel moves.
constexpr uint64_t kStreamBytes = 4ull << 20;

TEST_F(ProtectOptimizeRebindTest, StreamsInFlightAndConnectionsOpenedMeanwhileGoOnUnharmed) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    newLogLines();

    std::atomic<bool> stop{false};
    std::atomic<int> streams{0};
    std::atomic<int> brokenStreams{0};
    std::thread streamer([&] {
        while (!stop) {
            ++streams;
            testbed::AppStream stream(kForwardPorts[0], kStreamBytes);
            bool intact = false;
            if (stream.connected() && waitFor([&] { return stream.finished(); }, 60000)) {
                stream.join();
                intact = stream.received() == kStreamBytes && stream.sentDigest() == stream.receivedDigest();
            }
            if (!intact)
                ++brokenStreams;
        }
    });
    // Short connections one after another, each with a round trip: some are opened while the tunnel is
    // between the two node connections.
    std::atomic<int> opened{0};
    std::atomic<int> failed{0};
    std::thread opener([&] {
        for (int i = 0; !stop; ++i) {
            ++opened;
            if (!echoRoundTrip(kForwardPorts[0], "round trip " + std::to_string(i)))
                ++failed;
        }
    });

    std::vector<std::string> lines;
    const bool moved = waitFor(
        [&] {
            for (const std::string& line : newLogLines())
                lines.push_back(line);
            return containsLine(lines, "Optimize as bandwidth, to unbind.") &&
                   containsLine(lines, "Tunnel attached. Switch:127.*.*.1:17002");
        },
        60000);
    // Connections opened just after the new bind count too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    opener.join();
    streamer.join();
    EXPECT_TRUE(moved) << "the tunnel did not move for bandwidth";
    EXPECT_TRUE(
        containsInOrder(lines, {"Optimize as bandwidth, to unbind.", "Bind with 127.*.*.1:17002",
                                "Unbind with 127.*.*.1:17001", "Tunnel attached. Switch:127.*.*.1:17002"}));
    EXPECT_EQ(0, brokenStreams.load())
        << "of " << streams.load() << " streams of " << kStreamBytes << " bytes";
    EXPECT_EQ(0, failed.load()) << "of " << opened.load() << " connections with one round trip";
}

}  // namespace
}  // namespace e2e
