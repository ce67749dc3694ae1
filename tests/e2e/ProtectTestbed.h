#pragma once

// Protection started through the exported functions of the static build against the reference peers on
// the fixed loopback ports of the embedded service configuration: the API server (a child process,
// logging every request) on 18080, three edge nodes in this process on 17001..17003 and an echo target
// behind them. The documents and temporary directories of the library are moved into a private one, so
// every test starts on empty storage, with its debug log in a file the test reads.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jx/core/Timer.h"
#include "node/EdgeNode.h"
#include "platform/NotificationCenter.h"
#include "protect.h"
#include "targets/TargetServer.h"
#include "testbed/ApiServer.h"
#include "tunnel_wrapper/EncryptedProperties.h"
#include "tunnel_wrapper/TunnelWrapper.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

inline const std::string kAccessKey = testbed::probe::kApiAccessKey;
constexpr int kApiPort = 18080;
const std::vector<testbed::NodePortConfig> kNodes = {{17001, 20}, {17002, 60}, {17003, 40}};
// One forward of protocol "TCP" with a range of 1 serves both ports.
constexpr uint16_t kForwardPorts[] = {18081, 18082};

// The sample access key with one target behind the three nodes; the nodes send every forwarded port
// to the echo target. The second node is standard unless a test names another type.
inline std::string accountsJson(const std::string& secondType = "standard") {
    return R"({"accounts": {")" + kAccessKey + R"(": {"targets": [{
  "id": 1, "client_ip": "127.0.0.1",
  "nodes": [{"ip": "127.0.0.1", "port": 17001, "type": "standard"},
            {"ip": "127.0.0.1", "port": 17002, "type": ")" +
           secondType + R"("},
            {"ip": "127.0.0.1", "port": 17003, "type": "defence"}],
  "forwards": [{"protocol": "TCP", "port": 18081, "range": 1}]
}]}}})";
}

inline std::string startConfig(const std::string& accessKey, bool keepOnBackground = false) {
    return R"({"access_key":")" + accessKey + R"(","log_enabled":true,"lifecycle_keep_enabled":)" +
           (keepOnBackground ? "true" : "false") + "}";
}

// Polls pred every 20 ms until it holds or timeoutMs passed.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An application connection to a forwarded port whose reads give up after 5 s; -1 when refused.
inline int connectForward(uint16_t port) {
    const int fd = testbed::connectTo("127.0.0.1", port);
    if (fd >= 0) {
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// Sends text on the connection and reads it back.
inline bool echoes(int fd, const std::string& text) {
    std::string back(text.size(), '\0');
    return testbed::sendAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()) &&
           testbed::recvAll(fd, reinterpret_cast<uint8_t*>(&back[0]), back.size()) && back == text;
}

// A short text through a new connection to a forwarded port and back.
inline bool echoRoundTrip(uint16_t port, const std::string& text = "through the tunnel") {
    const int fd = connectForward(port);
    if (fd < 0)
        return false;
    const bool ok = echoes(fd, text);
    ::close(fd);
    return ok;
}

// The peer ended the connection (end of stream or reset) rather than leaving it silent.
inline bool endedByPeer(int fd) {
    char byte;
    const ssize_t r = ::recv(fd, &byte, 1, 0);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

inline bool acceptsConnections(uint16_t port) {
    const int fd = testbed::connectTo("127.0.0.1", port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Every test leaves the session stopped, the test clock reset and nothing of the testbed running.
class ProtectTestbed : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "protect-e2e-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        m_base = pattern;
        m_tokens = m_base + "/tokens";
        ASSERT_EQ(0, ::mkdir((m_base + "/tmp").c_str(), 0700));

        ASSERT_TRUE(m_echo.start());
        testbed::EdgeNodeConfig config;
        config.nodes = kNodes;
        config.tokensFile = m_tokens;
        config.defaultTarget = testbed::Endpoint{"127.0.0.1", m_echo.port()};
        m_node = std::make_unique<testbed::EdgeNode>(config);
        std::string reason;
        ASSERT_TRUE(m_node->start(&reason)) << reason;
        startApi();
        m_dataHome = m_base + "/data";
        ::setenv("XDG_DATA_HOME", m_dataHome.c_str(), 1);
        ::setenv("TMPDIR", (m_base + "/tmp").c_str(), 1);
    }
    void TearDown() override {
        protect_stop();
        jx::core::Timer::resetTestClock();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("TMPDIR");
        m_api.reset();
        if (m_node)
            m_node->stop();
        m_echo.stop();
        if (!m_base.empty())
            std::system(("rm -rf '" + m_base + "'").c_str());
    }

    // The API server on its fixed port, logging every request; it shares the tokens file with the nodes
    // and starts from the accounts file alone, so the tokens issued by an earlier one are unknown.
    void startApi() {
        m_api = std::make_unique<testbed::probe::ApiServer>(
            accountsJson(m_secondNodeType),
            std::vector<std::string>{"--port", std::to_string(kApiPort), "--tokens", m_tokens, "--verbose"});
        ASSERT_TRUE(m_api->ready()) << m_api->errorLine();
    }
    void stopApi() { m_api.reset(); }
    bool apiCommand(const std::string& line) { return m_api && m_api->command(line); }

    // The paths of the API requests the server has answered since the last call ("/api/account" for
    // client.create, client.login and client.get, "/api/app" for target.list); the host lookup's pings
    // are left out. A request is logged before its answer is sent, so whatever a finished call caused is
    // there; waitMs is how long to wait for a first one.
    std::vector<std::string> apiCalls(int waitMs = 100) {
        std::vector<std::string> paths;
        if (!m_api)
            return paths;
        for (std::string line = m_api->errorLine(waitMs); !line.empty(); line = m_api->errorLine(100)) {
            const size_t post = line.find("\"POST ");
            if (post == std::string::npos)
                continue;
            const size_t from = post + 6;
            const std::string path = line.substr(from, line.find(' ', from) - from);
            if (path != "/api/util")
                paths.push_back(path);
        }
        return paths;
    }

    // The library's debug log lines written since the last call, without time and level.
    std::vector<std::string> newLogLines() {
        std::vector<std::string> all = logLines();
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(m_logSeen, all.size())),
                                       all.end());
        m_logSeen = all.size();
        return fresh;
    }
    std::vector<std::string> logLines() const {
        const std::string directory = m_base + "/tmp/.debug/log";
        std::vector<std::string> files;
        if (DIR* dir = ::opendir(directory.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
                    files.push_back(directory + "/" + name);
            }
            ::closedir(dir);
        }
        std::sort(files.begin(), files.end());  // one per day, named by the date
        std::vector<std::string> lines;
        for (const std::string& file : files) {
            std::istringstream in(testbed::probe::readWholeFile(file));
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                // time TAB level TAB text
                const size_t second = line.find('\t', line.find('\t') + 1);
                lines.push_back(second == std::string::npos ? line : line.substr(second + 1));
            }
        }
        return lines;
    }

    // The client token as the library stored it, read back through the enciphered properties.
    std::string storageBase() const {
        const jx::core::String appDir((m_dataHome + "/Protect").c_str());
        return tunnel::TunnelWrapper::storageBase(appDir, kAccessKey.c_str()).utf8();
    }
    std::string propertiesPath() const { return storageBase() + ".cfg"; }
    bool lockFileExists() const { return ::access((storageBase() + ".lock").c_str(), F_OK) == 0; }
    std::string storedToken() const {
        const jx::core::String path(propertiesPath().c_str());
        return tunnel::EncryptedProperties(path, tunnel::EncryptedProperties::passwordFor(path))
            .get("client.token")
            .utf8();
    }
    // The tokens the API server has issued and not forgotten, as the nodes read them.
    std::vector<std::string> serverTokens() const {
        std::istringstream in(testbed::probe::readWholeFile(m_tokens));
        std::vector<std::string> tokens;
        for (std::string line; std::getline(in, line);)
            tokens.push_back(line);
        return tokens;
    }

    // The node the tunnel was last bound to, from the client's "Bind with" line; -1 when none.
    int boundNode() const {
        int bound = -1;
        for (const std::string& line : logLines()) {
            const size_t at = line.find("Bind with ");
            if (at == std::string::npos)
                continue;
            const int port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
            for (size_t i = 0; i < kNodes.size(); ++i) {
                if (kNodes[i].port == port)
                    bound = static_cast<int>(i);
            }
        }
        return bound;
    }

    static void post(const char* name) { tunnel::platform::NotificationCenter::defaultCenter().post(name); }

    std::string m_secondNodeType = "standard";  // the type the API gives node 17002; set before SetUp
    std::string m_base;
    std::string m_tokens;
    std::string m_dataHome;
    size_t m_logSeen = 0;
    testbed::TargetServer m_echo{testbed::serveEcho};
    std::unique_ptr<testbed::EdgeNode> m_node;
    std::unique_ptr<testbed::probe::ApiServer> m_api;
};

// The lines of `lines` that contain one of `texts` each, in this order, with others between them
// allowed; the failure message shows what was there.
inline testing::AssertionResult containsInOrder(const std::vector<std::string>& lines,
                                                const std::vector<std::string>& texts) {
    size_t next = 0;
    for (const std::string& line : lines) {
        if (next < texts.size() && line.find(texts[next]) != std::string::npos)
            ++next;
    }
    if (next == texts.size())
        return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << "missing \"" << texts[next] << "\" (and what follows) in:\n";
    for (const std::string& line : lines)
        failure << "  " << line << "\n";
    return failure;
}

inline bool containsLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace e2e
