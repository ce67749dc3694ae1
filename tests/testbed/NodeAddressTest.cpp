// Node ports on addresses of their own, the latency each reports, and the forms of --node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "NodeProbe.h"
#include "node/CommandLine.h"

namespace testbed::probe {
namespace {

// Starts one node with four ports and connects a separate probe to each, checking that the host
// and latency configured at an index come back at that same index. Each probe logs in before it
// queries. The second test opens no connection: it runs a table of strings through the parser that
// fills the same kind of port entry.
TEST(NodeAddressTest, EachNodeListensOnItsOwnAddressAndReportsItsLatency) {
    char path[] = "/tmp/protect-tokens-XXXXXX";
    // mkstemp replaces the X's in the array itself, so path names the real file from here on; its
    // descriptor is closed because the stream below reopens by name.
    close(mkstemp(path));
    std::ofstream(path) << "token-a\n";
    EdgeNodeConfig config;
    config.tokensFile = path;
    // Three /16 networks of the loopback range (Linux answers on all of 127/8), and one node on the
    // common address.
    config.nodes = {{0, 40, "127.10.0.1"}, {0, -1, "127.11.0.1"}, {0, 3, "127.10.0.2"}, {0, 5}};
    EdgeNode node(config);
    ASSERT_TRUE(node.start());

    // Both arrays run parallel to config.nodes; the fourth entry names no address and is expected
    // on 127.0.0.1.
    const char* hosts[] = {"127.10.0.1", "127.11.0.1", "127.10.0.2", "127.0.0.1"};
    const char* latencies[] = {"40", "-1", "3", "5"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(node.host(i), hosts[i]);
        NodeProbe probe(node.port(i), hosts[i]);
        ASSERT_TRUE(probe.connected()) << hosts[i];
        EXPECT_EQ(probe.login("token-a").count("error_code"), 0u) << hosts[i];
        EXPECT_EQ(probe.call("latency_query", {{"target_id", "1"}})["latency"], latencies[i]) << hosts[i];
    }
    node.stop();
    std::remove(path);
}

TEST(NodeAddressTest, NodeOptionForms) {
    struct Row {
        const char* text;
        bool valid;
        NodePortConfig expected;
    };
    const Row rows[] = {
        {"5000", true, {5000, 0, ""}},
        {"5000:40", true, {5000, 40, ""}},
        {"0:-1", true, {0, -1, ""}},
        {"127.10.0.1:0", true, {0, 0, "127.10.0.1"}},
        {"127.10.0.1:0:40", true, {0, 40, "127.10.0.1"}},
        {"127.11.0.1:7000:-1", true, {7000, -1, "127.11.0.1"}},
        {"127.10.0.1", false, {}},
        {"5000:40:7", false, {}},
        {"127.10.0.1:0:40:7", false, {}},
        {"65536", false, {}},
        {"x", false, {}},
        {"5000:4x", false, {}},
        {"", false, {}},
    };
    for (const auto& row : rows) {
        // Fresh for each row, so no value carries over from the previous one.
        NodePortConfig parsed;
        ASSERT_EQ(parseNodePort(row.text, parsed), row.valid) << row.text;
        if (!row.valid)
            continue;
        EXPECT_EQ(parsed.host, row.expected.host) << row.text;
        EXPECT_EQ(parsed.port, row.expected.port) << row.text;
        EXPECT_EQ(parsed.latencyMs, row.expected.latencyMs) << row.text;
    }
}

}  // namespace
}  // namespace testbed::probe
