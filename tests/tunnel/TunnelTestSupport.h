#pragma once

// Small peers for the tunnel client tests: a scripted edge node on the test's selector, an application
// socket with plain POSIX calls, and an upstream that records what the downstream tunnel sends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/DictionaryCodec.h"
#include "jx/core/Endian.h"
#include "jx/net/SizeHeaderTcpSocketChannel.h"
#include "jx/net/Socket.h"
#include "jx/net/SocketEventSelector.h"
#include "jx/net/TcpSocketAccepter.h"
#include "jx/util/ILogRecorder.h"
#include "tunnel_client/client/IUpstream.h"
#include "tunnel_client/client/ProtocolChannel.h"

namespace tunnel::test {

using jx::core::Binary;
using Dict = jx::core::Dictionary<jx::core::Binary>;

inline jx::net::SocketAddress loopback(uint16_t port) {
    return jx::net::SocketAddress(jx::net::IpAddress(0x7F000001u), port);
}

// Runs the selector until pred holds or timeoutMs of real time passed; returns pred().
inline bool pumpUntil(jx::net::SocketEventSelector& selector, const std::function<bool()>& pred,
                      int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        selector.runOnce(5);
    }
    return true;
}

// Runs the selector for ms of real time and at least one cycle per 5 ms asked for, so that a thread
// that runs late on a loaded machine still gets its cycles.
inline void pumpFor(jx::net::SocketEventSelector& selector, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int cycles = 0; cycles < ms / 5 || std::chrono::steady_clock::now() < end; ++cycles)
        selector.runOnce(5);
}

inline std::string text(const Binary& b) {
    return b.toStdString();
}
inline Binary bytes(const std::string& s) {
    return Binary(s);
}

// Frame payload of a control dictionary: 01 01 + entries.
inline Binary dictionaryPayload(const Dict& d) {
    Binary body;
    jx::core::writeEntries(d, body, false);
    Binary payload;
    payload.append(uint8_t{1});
    payload.append(uint8_t{1});
    payload.append(body);
    return payload;
}

// A node that answers calls from a table of handlers (method -> answer fields). A method without a
// handler is never answered. Serves every connection it accepts; the latest one is "the" connection that
// sending, abort and closed refer to, and older ones stay open until their peer ends them.
class FakeNode {
  public:
    using Handler = std::function<Dict(const Dict& request)>;
    // What one accepted connection saw.
    struct ConnectionLog {
        std::vector<std::string> methods;  // the calls it carried, in order
        bool closed = false;
    };

    // On any free port of host (127.0.0.1 by default; any 127.x.y.z works on Linux).
    explicit FakeNode(jx::net::SocketEventSelector* selector, uint32_t host = 0x7F000001u)
        : m_selector(selector),
          m_host(host),
          m_accepter(selector, jx::net::SocketAddress(jx::net::IpAddress(host), 0)) {
        m_accepter.onAccepted = [this](jx::net::Socket* s) { _accept(s); };
    }

    jx::net::SocketAddress address() const {
        return jx::net::SocketAddress(jx::net::IpAddress(m_host), m_accepter.localAddress().port());
    }
    // Requests of one method, in arrival order.
    int count(const std::string& method) const {
        int n = 0;
        for (const Dict& request : requests) {
            if (jx::core::fromUtf8(request["method"]).utf8() == method)
                ++n;
        }
        return n;
    }
    bool isConnected() const { return m_conn && m_conn->isValid(); }

    void sendDictionary(const Dict& d) { m_conn->sendFrame(dictionaryPayload(d)); }
    void sendData(const Binary& packet) {
        Binary payload;
        payload.append(uint8_t{1});
        payload.append(uint8_t{2});
        payload.append(packet);
        m_conn->sendFrame(payload);
    }
    void sendRawFrame(const Binary& payload) { m_conn->sendFrame(payload); }
    // Sends the next byte of the answers held back for `drip`; false when none is left.
    bool dripByte() {
        if (m_dripping.empty() || !m_dripConn || !m_dripConn->isValid())
            return false;
        m_dripConn->write(Binary(m_dripping.substr(0, 1)));
        m_dripping.erase(0, 1);
        return true;
    }
    void abort() {
        if (m_conn)
            m_conn->disconnect();
    }

    // The first connection that carried method, or null.
    const ConnectionLog* connectionWith(const std::string& method) const {
        for (const auto& log : connections) {
            for (const std::string& m : log->methods) {
                if (m == method)
                    return log.get();
            }
        }
        return nullptr;
    }

    std::map<std::string, Handler> handlers;
    std::set<std::string> mute;  // methods recorded but no longer answered
    // Methods whose answer goes out only byte by byte, by dripByte(), on the latest connection that
    // asked for one.
    std::set<std::string> drip;
    std::vector<Dict> requests;
    std::vector<Binary> data;
    std::vector<std::unique_ptr<ConnectionLog>> connections;  // in accept order
    bool closed = false;                                      // the latest connection closed

  private:
    void _accept(jx::net::Socket* s) {
        s->setNoDelay(true);  // small answers must not wait for the client's delayed acknowledgement
        if (m_conn)
            m_older.push_back(std::move(m_conn));
        closed = false;
        connections.push_back(std::make_unique<ConnectionLog>());
        ConnectionLog* log = connections.back().get();
        m_conn = std::make_unique<jx::net::SizeHeaderTcpSocketChannel>(s, m_selector, 10485760, 10240);
        jx::net::SizeHeaderTcpSocketChannel* conn = m_conn.get();
        m_conn->onFrame = [this, log, conn](Binary& payload) { _frame(payload, log, conn); };
        m_conn->onClosed = [this, log, conn] {
            log->closed = true;
            if (conn == m_conn.get())
                closed = true;
        };
    }
    void _frame(const Binary& payload, ConnectionLog* log, jx::net::SizeHeaderTcpSocketChannel* conn) {
        if (payload.length() < 2)
            return;
        if (payload[1] == 2) {
            data.emplace_back(payload, 2, payload.length() - 2);
            return;
        }
        Dict request;
        jx::core::readEntries(payload.data() + 2, payload.length() - 2, request, false);
        requests.push_back(request);
        const std::string method = jx::core::fromUtf8(request["method"]).utf8();
        log->methods.push_back(method);
        const auto handler = handlers.find(method);
        if (handler == handlers.end() || mute.count(method) != 0)
            return;
        Dict answer = handler->second(request);
        answer.set("@", Binary("return"));
        if (drip.count(method) == 0) {
            conn->sendFrame(dictionaryPayload(answer));  // on the connection that asked
            return;
        }
        if (conn != m_dripConn) {
            m_dripping.clear();
            m_dripConn = conn;
        }
        const Binary body = dictionaryPayload(answer);
        Binary frame;
        jx::core::appendLE32(frame, static_cast<uint32_t>(body.length() + 4));
        frame.append(body);
        m_dripping += frame.toStdString();
    }

    jx::net::SocketEventSelector* m_selector;
    uint32_t m_host;
    jx::net::TcpSocketAccepter m_accepter;
    std::unique_ptr<jx::net::SizeHeaderTcpSocketChannel> m_conn;
    std::vector<std::unique_ptr<jx::net::SizeHeaderTcpSocketChannel>> m_older;
    std::string m_dripping;                                     // bytes of held-back answers not sent yet
    jx::net::SizeHeaderTcpSocketChannel* m_dripConn = nullptr;  // not owned: in m_conn or m_older
};

// Answers "latency_query" with a fixed latency.
inline void serveLatency(FakeNode& node, int latency) {
    node.handlers["latency_query"] = [latency](const Dict&) {
        return Dict{{"latency", Binary(std::to_string(latency))}};
    };
}

// Keeps every log line, with its level.
class RecordingLog : public jx::util::ILogRecorder {
  public:
    void info(const jx::core::String& line) override { lines.push_back("info " + line.utf8()); }
    void warn(const jx::core::String& line) override { lines.push_back("warn " + line.utf8()); }
    void error(const jx::core::String& line) override { lines.push_back("error " + line.utf8()); }
    // Lines that contain text.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos)
                ++n;
        }
        return n;
    }
    std::vector<std::string> lines;
};

// Answers that log in and open tunnels.
inline void serveLogin(FakeNode& node) {
    node.handlers["zero_make"] = [](const Dict&) { return Dict{{"zero_id", Binary("z1")}}; };
    node.handlers["zero_login"] = [](const Dict&) { return Dict{}; };
    node.handlers["tunnel_create"] = [](const Dict&) { return Dict{{"tunnel_id", Binary("t-1")}}; };
    node.handlers["tunnel_attach"] = [](const Dict&) { return Dict{}; };
}

// The application's end of a forwarded connection, with plain blocking-free POSIX calls. A receive
// buffer size, when given, is set before connecting (a small one keeps bytes queued on the sender).
class AppSocket {
  public:
    explicit AppSocket(uint16_t port, int recvBuffer = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (recvBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof(recvBuffer));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(0x7F000001u);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~AppSocket() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    AppSocket(const AppSocket&) = delete;
    AppSocket& operator=(const AppSocket&) = delete;

    // Writes as much as the socket takes; returns the count.
    size_t write(const std::string& s, size_t from = 0) {
        size_t done = from;
        while (done < s.size()) {
            const ssize_t n = ::send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        return done - from;
    }
    // Reads what is there; sets eof / reset when the connection ended.
    std::string read() {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0)
                eof = true;
            if (n < 0 && errno == ECONNRESET)
                reset = true;
            break;
        }
        return out;
    }
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

    bool connected = false;
    bool eof = false;
    bool reset = false;

  private:
    int m_fd = -1;
};

// An application endpoint of forwarded UDP: its own non-blocking socket on 127.0.0.1.
class UdpEndpoint {
  public:
    UdpEndpoint() {
        m_socket.bind(loopback(0));
        m_socket.setBlocking(false);
    }
    jx::net::SocketAddress address() const { return m_socket.localAddress(); }
    bool sendTo(const Binary& datagram, uint16_t port) {
        return m_socket.sendTo(datagram, 0, datagram.length(), loopback(port)) == datagram.length();
    }
    // Appends every datagram waiting, with its sender.
    void read() {
        Binary buffer;
        buffer.resize(65536);
        for (;;) {
            jx::net::SocketAddress from;
            const int n = m_socket.recvFrom(buffer, 0, buffer.length(), &from);
            if (n < 0)
                return;
            received.emplace_back(buffer, 0, n);
            senders.push_back(from);
        }
    }

    std::vector<Binary> received;
    std::vector<jx::net::SocketAddress> senders;

  private:
    jx::net::Socket m_socket{jx::net::Socket::TYPE_UDP};
};

// Records every packet the downstream tunnel hands it.
class RecordingUpstream : public IUpstream {
  public:
    void send(const Binary& packet) override { packets.push_back(packet); }
    std::vector<Binary> packets;
};

// A size-header frame as raw bytes: size(4, LE, including itself) payload.
// A protocol channel's owner as the tests play it: each hook, when set, gets what the channel hands over.
class ChannelHandler : public ProtocolChannel::IHandler {
  public:
    void dictionaryReceived(Dict& dictionary) override {
        if (onDictionary)
            onDictionary(dictionary);
    }
    void dataReceived(Binary& data) override {
        if (onData)
            onData(data);
    }

    std::function<void(Dict&)> onDictionary;
    std::function<void(Binary&)> onData;
};

inline std::string rawFrame(const Binary& payload) {
    Binary f;
    jx::core::appendLE32(f, static_cast<uint32_t>(payload.length() + 4));
    f.append(payload);
    return f.toStdString();
}

// A ProtocolChannel-like channel under test on one end of a loopback connection, the application's raw
// socket on the other. Channel is any class constructible from (Socket*, SocketEventSelector*).
template <typename Channel>
class ChannelPair {
  public:
    ChannelPair() : accepter(&selector, loopback(0)) {
        accepter.onAccepted = [this](jx::net::Socket* s) {
            channel = std::make_unique<Channel>(s, &selector);
        };
        peer = std::make_unique<AppSocket>(accepter.localAddress().port());
        pumpUntil(selector, [this] { return channel != nullptr; });
    }
    // Writes raw bytes from the peer and runs the selector a little so they are delivered.
    void peerWrite(const std::string& raw) {
        peer->write(raw);
        pumpFor(selector, 30);
    }
    // What the peer received so far.
    std::string peerRead() {
        pumpFor(selector, 30);
        return peer->read();
    }

    jx::net::SocketEventSelector selector{1000};
    jx::net::TcpSocketAccepter accepter;
    std::unique_ptr<Channel> channel;
    std::unique_ptr<AppSocket> peer;
};

}  // namespace tunnel::test
