#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jx::web::test {

// A request as the server read it off the wire.
struct ReceivedRequest {
    size_t index = 0;    // 0 for the first request, counted over all connections
    int connection = 0;  // 1 for the first connection accepted
    std::string head;    // through the blank line
    std::string body;
};

// What the server writes for one request: literal bytes, never produced by the client's own codec.
struct Reply {
    std::string bytes;
    // Offsets where the bytes are cut; the pieces go out separately with a short pause between them,
    // so the client sees them in separate reads.
    std::vector<size_t> cuts;
    // Close the connection (orderly) after writing.
    bool close = false;
};

inline Reply closeWithoutAnswer() {
    return Reply{"", {}, true};
}

// Reads the next request on the connection without answering this one.
inline Reply noAnswer() {
    return Reply{"", {}, false};
}

// A small HTTP/1.1 server on 127.0.0.1 with its own thread, serving one connection at a time: it reads
// a request (head, then a Content-Length or chunked body), asks the responder for the reply, writes it
// and either reads the next request on the same connection or closes it. Stops and joins its thread,
// and closes every descriptor, in the destructor.
class HttpTestServer {
  public:
    using Responder = std::function<Reply(const ReceivedRequest&)>;

    explicit HttpTestServer(Responder responder) : m_responder(std::move(responder)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 16);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { _serve(); });
    }

    // Request i gets replies[i]; requests past the list are closed without an answer.
    explicit HttpTestServer(std::vector<Reply> replies)
        : HttpTestServer([replies](const ReceivedRequest& request) {
              return request.index < replies.size() ? replies[request.index] : closeWithoutAnswer();
          }) {}

    ~HttpTestServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return m_port; }
    int connections() const { return m_connections; }
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

  private:
    static constexpr int kPollMs = 20;
    static constexpr int kPauseMs = 3;

    void _serve() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0)
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            const int connection = ++m_connections;
            _serveConnection(fd, connection);
            ::close(fd);
        }
    }

    void _serveConnection(int fd, int connection) {
        std::string pending;
        for (;;) {
            ReceivedRequest request;
            request.connection = connection;
            if (!_readRequest(fd, pending, request))
                return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                request.index = m_requests.size();
                m_requests.push_back(request);
            }
            const Reply reply = m_responder(request);
            if (!_write(fd, reply) || reply.close)
                return;
        }
    }

    // Reads more bytes into pending; false at end of stream, error, or when the server stops.
    bool _readMore(int fd, std::string& pending) {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, kPollMs);
            if (ready < 0)
                return false;
            if (ready == 0)
                continue;
            char block[65536];
            const ssize_t n = ::recv(fd, block, sizeof(block), 0);
            if (n <= 0)
                return false;
            pending.append(block, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    static std::string lower(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    // The value of a header in a raw head, found case-insensitively; empty when absent.
    static std::string headerValue(const std::string& head, const std::string& name) {
        const std::string key = "\r\n" + lower(name) + ":";
        const std::string text = lower(head);
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return "";
        const size_t from = at + key.size();
        const size_t end = head.find("\r\n", from);
        std::string value = head.substr(from, end - from);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }

    bool _readRequest(int fd, std::string& pending, ReceivedRequest& request) {
        size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            if (!_readMore(fd, pending))
                return false;
        }
        request.head = pending.substr(0, headEnd + 4);
        pending.erase(0, headEnd + 4);
        if (lower(headerValue(request.head, "transfer-encoding")).find("chunked") != std::string::npos) {
            size_t end;
            while ((end = pending.find("0\r\n\r\n")) == std::string::npos) {
                if (!_readMore(fd, pending))
                    return false;
            }
            request.body = pending.substr(0, end + 5);
            pending.erase(0, end + 5);
            return true;
        }
        const std::string length = headerValue(request.head, "content-length");
        const size_t wanted = length.empty() ? 0 : std::stoul(length);
        while (pending.size() < wanted) {
            if (!_readMore(fd, pending))
                return false;
        }
        request.body = pending.substr(0, wanted);
        pending.erase(0, wanted);
        return true;
    }

    static bool sendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    static bool _write(int fd, const Reply& reply) {
        size_t from = 0;
        std::vector<size_t> ends = reply.cuts;
        ends.push_back(reply.bytes.size());
        for (const size_t to : ends) {
            if (from > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
            if (!sendAll(fd, reply.bytes.substr(from, to - from)))
                return false;
            from = to;
        }
        return true;
    }

    Responder m_responder;  // called on the server's thread
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::vector<ReceivedRequest> m_requests;  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace jx::web::test
