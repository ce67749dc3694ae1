#pragma once

// The service's API in memory and the launcher's surroundings, for the account service and launcher tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "jx/core/Any.h"
#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/Json.h"
#include "jx/core/String.h"
#include "jx/util/IHttpAccess.h"
#include "jx/util/ILogRecorder.h"

namespace launchertest {

// A fresh directory below the test's temporary area, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = ::testing::TempDir() + "launcher-XXXXXX";
        m_path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// The port type can be bound on 127.0.0.1 right now, the way the forwards bind it: TCP listeners set
// SO_REUSEADDR (so connections of an earlier run in TIME_WAIT do not hold the port), UDP sockets do not.
inline bool canBind(int type, int port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    if (type == SOCK_STREAM && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ::close(fd);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// A first port p such that p .. p + count - 1 are free for type on 127.0.0.1 at this moment; 0 when
// none was found. Ephemeral ports are where the system puts its own, so one is as likely free as any.
inline int freePorts(int type, int count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, type, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        ::close(fd);
        const int first = ntohs(address.sin_port);
        bool free = first + count - 1 <= 65535;
        for (int i = 0; free && i < count; ++i)
            free = canBind(type, first + i);
        if (free)
            return first;
    }
    return 0;
}

// Keeps every line as "info ...", "warn ..." or "error ...". Any thread.
class RecordingLog : public jx::util::ILogRecorder {
  public:
    void info(const jx::core::String& line) override { add("info ", line); }
    void warn(const jx::core::String& line) override { add("warn ", line); }
    void error(const jx::core::String& line) override { add("error ", line); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    // The lines that contain text, in order.
    std::vector<std::string> linesWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            if (line.find(prefix) != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.clear();
    }

  private:
    void add(const char* level, const jx::core::String& line) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(level + line.utf8());
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The service's API as an IHttpAccess answering JSON-RPC with plain bodies: the access keys it accepts,
// the client tokens it gave out, the sessions it opened and the target items it lists. Tokens are
// "token-N" and sessions "session-N", numbered in the order given out. Any thread; "client.get" calls
// can be held until released, so a test sees a keep-alive in progress.
class FakeApiService : public jx::util::IHttpAccess {
  public:
    struct Call {
        std::string path;
        std::string method;
        jx::core::Dictionary<jx::core::Any> params;
    };
    static constexpr int kUnknownToken = 101;
    static constexpr int kUnknownAccessKey = 102;

    FakeApiService() { setItems(R"([{"id": 1}])"); }

    void acceptAccessKey(const std::string& key) {
        locked([&] { m_accessKeys.insert(key); });
    }
    // A token the service knows, as if created earlier.
    void acceptToken(const std::string& token) {
        locked([&] { m_tokens.insert(token); });
    }
    void setItems(const char* json) {
        jx::core::Array<jx::core::Any> items;
        EXPECT_TRUE(jx::core::fromJson(jx::core::String(json), items)) << json;
        locked([&] { m_items = items; });
    }
    // The next call of method gets this error answer instead of its normal one.
    void failNext(const std::string& method, int code, const std::string& message) {
        locked([&] { m_failures[method].push_back(Failure{code, message}); });
    }
    // Tokens given out from now on start with prefix instead of "token-".
    void issueTokensAs(const std::string& prefix) {
        locked([&] { m_tokenPrefix = prefix; });
    }
    // Every request fails as if no connection could be made.
    void setUnreachable(bool unreachable) {
        locked([&] { m_unreachable = unreachable; });
    }
    void holdKeepAlive() {
        locked([&] { m_keepAliveHeld = true; });
    }
    void releaseKeepAlive() {
        locked([&] { m_keepAliveHeld = false; });
        m_changed.notify_all();
    }

    // client.get requests held and not yet answered.
    int inFlight() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_inFlight;
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const Call& call : calls())
            out.push_back(call.method);
        return out;
    }
    int count(const std::string& method) const {
        int n = 0;
        for (const Call& call : calls())
            n += call.method == method ? 1 : 0;
        return n;
    }
    // Waits, at most timeoutMs, until method has been called n times.
    bool waitForCount(const std::string& method, int n, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            int seen = 0;
            for (const Call& call : m_calls)
                seen += call.method == method ? 1 : 0;
            return seen >= n;
        });
    }

    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool /*https*/,
                 int /*timeoutMs*/) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_unreachable) {
            if (response) {
                response->status = -1;
                response->reason = "无法连接";
            }
            return false;
        }
        jx::core::Dictionary<jx::core::Any> envelope;
        EXPECT_TRUE(jx::core::fromJson(jx::core::fromUtf8(request.body), envelope));
        const jx::core::Dictionary<jx::core::Any>* params =
            envelope["params"].get<jx::core::Dictionary<jx::core::Any>>();
        Call call{request.target.utf8(), envelope["method"].toString().utf8(),
                  params ? *params : jx::core::Dictionary<jx::core::Any>()};
        m_calls.push_back(call);
        m_changed.notify_all();
        if (call.method == "client.get") {
            ++m_inFlight;
            m_changed.wait(lock, [this] { return !m_keepAliveHeld; });
            --m_inFlight;
        }

        jx::core::Dictionary<jx::core::Any> answer = _answer(call);
        answer.set("jsonrpc", jx::core::Any("2.0"));
        answer.set("id", envelope["id"]);
        jx::core::String json;
        EXPECT_TRUE(jx::core::toJson(answer, json));
        if (response) {
            response->version = "HTTP/1.1";
            response->status = 200;
            response->reason = "OK";
            response->headers.set("Content-Type", "application/json");
            response->body = jx::core::toUtf8(json);
        }
        return true;
    }

  private:
    struct Failure {
        int code;
        std::string message;
    };
    using Dic = jx::core::Dictionary<jx::core::Any>;

    template <typename F>
    void locked(F f) {
        std::lock_guard<std::mutex> guard(m_mutex);
        f();
    }
    static Dic result(Dic value) { return Dic{{"result", jx::core::Any(std::move(value))}}; }
    static Dic error(int code, const std::string& message) {
        Dic error{{"code", jx::core::Any(code)}, {"message", jx::core::Any(message.c_str())}};
        return Dic{{"error", jx::core::Any(std::move(error))}};
    }
    static std::string text(const Dic& params, const char* key) { return params[key].toString().utf8(); }

    Dic _answer(const Call& call) {
        auto scripted = m_failures.find(call.method);
        if (scripted != m_failures.end() && !scripted->second.empty()) {
            const Failure failure = scripted->second.front();
            scripted->second.pop_front();
            return error(failure.code, failure.message);
        }
        if (call.method == "client.create") {
            if (!m_accessKeys.count(text(call.params, "access_key")))
                return error(kUnknownAccessKey, "Unknown access key");
            const std::string token = m_tokenPrefix + std::to_string(++m_issued);
            m_tokens.insert(token);
            return result(Dic{{"token", jx::core::Any(token.c_str())}});
        }
        if (call.method == "client.login") {
            if (!m_tokens.count(text(call.params, "token")))
                return error(kUnknownToken, "Unknown client token");
            const std::string session = "session-" + std::to_string(++m_issued);
            m_sessions.insert(session);
            return result(Dic{{"session_id", jx::core::Any(session.c_str())}});
        }
        if (call.method == "target.list" || call.method == "client.get") {
            if (!m_sessions.count(text(call.params, "session_id")))
                return error(kUnknownToken, "Unknown session");
            if (call.method == "client.get")
                return result(Dic{{"status", jx::core::Any(1)}});
            return result(Dic{{"items", jx::core::Any(m_items)}});
        }
        return error(-32601, "Method not found");
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string> m_accessKeys;
    std::set<std::string> m_tokens;
    std::set<std::string> m_sessions;
    jx::core::Array<jx::core::Any> m_items;
    std::map<std::string, std::deque<Failure>> m_failures;
    std::vector<Call> m_calls;
    int m_issued = 0;
    std::string m_tokenPrefix = "token-";
    int m_inFlight = 0;
    bool m_unreachable = false;
    bool m_keepAliveHeld = false;
};

}  // namespace launchertest
