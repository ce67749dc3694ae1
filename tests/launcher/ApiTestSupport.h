#pragma once

// Peers for the API transport tests: a log recorder that keeps its lines, and the answers of a small
// JSON-RPC service behind the loopback HTTP test server, plain or enciphered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jx/core/Binary.h"
#include "jx/core/String.h"
#include "jx/util/ILogRecorder.h"
#include "tunnel_launcher/encrypt/Encryptor.h"
#include "web/HttpTestServer.h"

namespace tunnel::test {

using jx::web::test::HttpTestServer;
using jx::web::test::ReceivedRequest;
using jx::web::test::Reply;

// Keeps every line; the lookup logs from its race and probe threads, so it takes a lock.
class RecordingLog : public jx::util::ILogRecorder {
  public:
    void info(const jx::core::String& line) override { _add("info " + line.utf8()); }
    void warn(const jx::core::String& line) override { _add("warn " + line.utf8()); }
    void error(const jx::core::String& line) override { _add("error " + line.utf8()); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Lines that match the regular expression as a whole.
    int count(const std::string& pattern) const {
        const std::regex re(pattern);
        const std::vector<std::string> all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(),
                                              [&](const std::string& l) { return std::regex_match(l, re); }));
    }

  private:
    void _add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The value of a header in a raw request head, name compared case-insensitively; empty when absent.
inline std::string headerOf(const std::string& head, const std::string& name) {
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    const std::string key = "\r\n" + lower(name) + ":";
    const size_t at = lower(head).find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = head.find_first_not_of(' ', at + key.size());
    return head.substr(from, head.find("\r\n", from) - from);
}

inline std::string requestTarget(const ReceivedRequest& request) {
    const size_t from = request.head.find(' ') + 1;
    return request.head.substr(from, request.head.find(' ', from) - from);
}

inline std::string httpReply(int status, const std::string& reason, const std::string& body,
                             const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// A JSON-RPC service with the client's cipher chain. It reads enciphered calls and answers
// them enciphered under its own timestamp, echoing the call's nonce, as the API server does; with an
// empty chain everything is plain.
class RpcService {
  public:
    explicit RpcService(const std::string& cipherChain = "") : m_encryptor(cipherChain.c_str()) {}

    // The call's JSON text, deciphered when it came enciphered.
    std::string callText(const ReceivedRequest& request) const {
        const std::string nonce = headerOf(request.head, "X-Ca-Nonce");
        if (headerOf(request.head, "Content-Encoding") != "encrypt")
            return request.body;
        const std::string timestamp = headerOf(request.head, "X-Ca-Timestamp");
        return m_encryptor.decrypt(jx::core::Binary(request.body), (nonce + timestamp).c_str()).toStdString();
    }

    // The call's "id", or -1.
    int callId(const ReceivedRequest& request) const {
        std::smatch match;
        const std::string text = callText(request);
        if (!std::regex_search(text, match, std::regex("\"id\"\\s*:\\s*(-?[0-9]+)")))
            return -1;
        return std::stoi(match[1].str());
    }

    Reply result(const ReceivedRequest& request, const std::string& resultJson = "null") const {
        return answer(request, "{\"id\":" + std::to_string(callId(request)) +
                                   ",\"jsonrpc\":\"2.0\",\"result\":" + resultJson + "}");
    }

    Reply error(const ReceivedRequest& request, int code, const std::string& message) const {
        return answer(request, "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message +
                                   "\"},\"id\":" + std::to_string(callId(request)) + ",\"jsonrpc\":\"2.0\"}");
    }

    // A 200 answer carrying json, enciphered when the service has a cipher.
    Reply answer(const ReceivedRequest& request, const std::string& json) const {
        if (!m_encryptor.hasSteps())
            return Reply{httpReply(200, "OK", json), {}, false};
        const std::string nonce = headerOf(request.head, "X-Ca-Nonce");
        const std::string timestamp = "1700000000";
        const std::string body =
            m_encryptor.encrypt(jx::core::Binary(json), (nonce + timestamp).c_str()).toStdString();
        return Reply{httpReply(200, "OK", body,
                               "Content-Encoding: encrypt\r\nX-Ca-Nonce: " + nonce +
                                   "\r\nX-Ca-Timestamp: " + timestamp + "\r\n"),
                     {},
                     false};
    }

  private:
    tunnel::Encryptor m_encryptor;
};

// The API's ping path below the test URLs' path "/api".
inline bool isPing(const ReceivedRequest& request) {
    return requestTarget(request) == "/api/util";
}

// A loopback port on which nothing listens: a connection to it is refused.
inline uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Waits, bounded, for a condition another thread brings about.
inline bool waitFor(const std::function<bool()>& done, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline jx::core::String apiUrl(const std::string& host, uint16_t port) {
    return jx::core::String(("http://" + host + ":" + std::to_string(port) + "/api").c_str());
}

}  // namespace tunnel::test
