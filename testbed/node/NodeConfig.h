#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

struct Endpoint {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};

// One node of the testbed: a control port (0 = any free port), the latency it reports (negative: the
// node cannot reach the target) and the address it listens on (empty: EdgeNodeConfig::host).
struct NodePortConfig {
    NodePortConfig() = default;
    NodePortConfig(uint16_t port, int latencyMs, std::string host = {})
        : port(port), latencyMs(latencyMs), host(std::move(host)) {}

    uint16_t port = 0;
    int latencyMs = 0;
    std::string host;
};

// Counters for tests and tools; written on the loop thread, read from any.
struct NodeStats {
    std::atomic<uint64_t> resentPackets{0};       // packets sent again on an attach
    std::atomic<uint64_t> droppedPackets{0};      // client packets out of order (duplicates and gaps)
    std::atomic<uint64_t> delayStalls{0};         // times delayed output stopped the targets being read
    std::atomic<int64_t> largestClientCredit{0};  // most a client let one TCP channel send at once
};

struct EdgeNodeConfig {
    std::string host = "127.0.0.1";  // the address of every node that names none of its own
    std::vector<NodePortConfig> nodes;
    // The registry of client tokens the service issued: one token per line, read at every login so
    // that tokens added while the node runs are accepted.
    std::string tokensFile;
    // Target of each forwarded local port (the port a client names in "open"); ports without an entry
    // go to defaultTarget, or are refused when there is none.
    std::map<uint16_t, Endpoint> forwards;
    std::optional<Endpoint> defaultTarget;
    // The same for UDP channels: the target of each forwarded local UDP port, else defaultUdpTarget.
    std::map<uint16_t, Endpoint> udpForwards;
    std::optional<Endpoint> defaultUdpTarget;
    // Forward key text shared with the clients: payloads of data messages are enciphered with a key
    // derived from it and the tunnel id. Empty: payloads travel in clear.
    std::string forwardKey;
    // Milliseconds of a monotonic clock; the steady clock when empty. Tests inject a manual one.
    std::function<int64_t()> clock;
    // The window granted to the client right after the open reply, on TCP and UDP channels. It must
    // cover what the client lends itself before any grant (8192 bytes on TCP, 65536 on UDP), or the
    // client sends no more than that. It is where a channel's window starts: it grows while the target
    // keeps up (GrantTuner), and bounds the upload bytes in flight per channel (and what the node may
    // have to buffer for a slow target) while it does not.
    int32_t firstWindow = 1048576;
    // Emulates a distant client: what the node receives on a control connection, and what it sends on
    // one, is held that many ms (0: not at all). Each way, so a round trip takes twice as long. The
    // node's connections to the targets are not delayed.
    int delayMs = 0;
    // With a delay: while more than this many bytes wait to go out on a connection, its tunnel's channels
    // leave their targets unread; likewise the connection is not read while as much waits to be parsed.
    size_t delayedLimit = 64u << 20;
};

// The node's clock in milliseconds: the injected one, or the steady clock.
inline int64_t nodeNow(const EdgeNodeConfig& config) {
    if (config.clock)
        return config.clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace testbed
