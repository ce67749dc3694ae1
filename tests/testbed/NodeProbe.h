#pragma once

// Test-side peer of the reference node: a blocking loopback socket that speaks raw frames, with every
// wait bounded. Control answers and tunnel packets are kept in arrival order in separate queues.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "node/EdgeNode.h"
#include "node/Wire.h"
#include "targets/TargetServer.h"

namespace testbed::probe {

class NodeProbe {
  public:
    explicit NodeProbe(uint16_t port, const std::string& host = "127.0.0.1") : m_fd(connectTo(host, port)) {}
    ~NodeProbe() {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }

    void sendFrame(const Bytes& frame) { sendAll(m_fd, frame.data(), frame.size()); }
    void sendDict(const Dict& dict) { sendFrame(dictFrame(dict)); }
    void sendPacket(const Bytes& packet) { sendFrame(dataFrame(packet)); }
    // A numbered packet: stamps seq and sends it.
    void sendPacket(Bytes packet, uint32_t seq) {
        stampSeq(packet.data(), seq);
        sendPacket(packet);
    }

    // Sends a call and waits for its answer; an empty dictionary when none came in time.
    Dict call(const std::string& method, Dict params = {}, int timeoutMs = 2000) {
        params["@"] = "call";
        params["method"] = method;
        sendDict(params);
        auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_answers.empty() && readFrame(deadline)) {
        }
        if (m_answers.empty())
            return {};
        Dict answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }

    // Next tunnel packet (acknowledgements included unless skipAcks); false on time-out or close.
    bool nextPacket(Bytes& out, int timeoutMs = 2000, bool skipAcks = false) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (!m_packets.empty()) {
                out = std::move(m_packets.front());
                m_packets.pop_front();
                if (!(skipAcks && isAck(out)))
                    return true;
            }
            if (!readFrame(deadline))
                return false;
        }
    }
    // Next non-acknowledgement packet.
    bool nextChannelPacket(Bytes& out, int timeoutMs = 2000) { return nextPacket(out, timeoutMs, true); }

    // Logs in with the key computed from the node's zero id.
    Dict login(const std::string& token, const std::string& version = "1.2.3") {
        Dict made = call("zero_make");
        std::string key = loginKey(token, "ios", version, made["zero_id"]);
        return call("zero_login", {{"client_token", token},
                                   {"client_type", "ios"},
                                   {"client_version", version},
                                   {"zero_key", key}});
    }

    // Returns once the node has handled everything sent before: it answers calls in order.
    void barrier() { call("latency_query", {{"target_id", "0"}}); }

    // True when the node closed the connection within timeoutMs.
    bool closedByPeer(int timeoutMs) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
        while (readFrame(deadline)) {
        }
        return m_closed;
    }

    // True when the node reset the connection within timeoutMs.
    bool resetByPeer(int timeoutMs) { return closedByPeer(timeoutMs) && m_reset; }

    // Up to n bytes as they come, frames or not; fewer on time-out or close.
    Bytes readRaw(size_t n, int timeoutMs = 2000) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_buffer.size() < n && receive(deadline)) {
        }
        Bytes out(m_buffer.begin(),
                  m_buffer.begin() + static_cast<std::ptrdiff_t>(std::min(n, m_buffer.size())));
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(out.size()));
        return out;
    }

    static bool isAck(const Bytes& p) { return p.size() == 6 && p[0] == 1 && p[1] == 1; }

  private:
    using clock = std::chrono::steady_clock;

    // Reads until one whole frame is queued; false on time-out or close.
    bool readFrame(clock::time_point deadline) {
        for (;;) {
            if (m_buffer.size() >= 4) {
                uint32_t size = getLE32(m_buffer.data());
                if (size >= 6 && m_buffer.size() >= size) {
                    const uint8_t* p = m_buffer.data() + 4;
                    if (p[1] == kKindDictionary)
                        m_answers.push_back(decodeDict(p + 2, size - 6));
                    else
                        m_packets.emplace_back(p + 2, p + size - 4);
                    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + size);
                    return true;
                }
            }
            if (!receive(deadline))
                return false;
        }
    }

    // Appends what one read brings; false on time-out or close.
    bool receive(clock::time_point deadline) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        if (left <= 0 || m_closed)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        uint8_t chunk[65536];
        ssize_t r = recv(m_fd, chunk, sizeof chunk, 0);
        if (r <= 0) {
            m_closed = true;
            m_reset = r < 0 && errno == ECONNRESET;
            return false;
        }
        m_buffer.insert(m_buffer.end(), chunk, chunk + r);
        return true;
    }

    int m_fd;
    bool m_closed = false;
    bool m_reset = false;  // closed with a reset rather than an orderly end
    Bytes m_buffer;
    std::deque<Dict> m_answers;
    std::deque<Bytes> m_packets;
};

// A node of two control ports on a manual clock, with a tokens file of "token-a" and "token-b".
class NodeFixtureBase {
  protected:
    // `adjust` changes the configuration before the node starts.
    void startNode(std::optional<Endpoint> target = std::nullopt,
                   const std::function<void(EdgeNodeConfig&)>& adjust = nullptr) {
        char path[] = "/tmp/protect-tokens-XXXXXX";
        int fd = mkstemp(path);
        close(fd);
        m_tokens = path;
        std::ofstream(m_tokens) << "token-a\n  token-b  \n";
        EdgeNodeConfig config;
        config.nodes = {{0, 7}, {0, 42}};
        config.tokensFile = m_tokens;
        config.defaultTarget = target;
        config.clock = [this] { return m_clock.load(); };
        if (adjust)
            adjust(config);
        m_node = std::make_unique<EdgeNode>(config);
        ASSERT_TRUE(m_node->start());
    }
    void stopNode() {
        if (m_node)
            m_node->stop();
        if (!m_tokens.empty())
            std::remove(m_tokens.c_str());
    }
    // The node thread notices within one loop cycle (10 ms).
    void advance(int64_t ms) { m_clock += ms; }

    std::unique_ptr<EdgeNode> m_node;
    std::atomic<int64_t> m_clock{1000000};
    std::string m_tokens;
};

}  // namespace testbed::probe
