#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/TcpTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Binary.h"
#include "jx/core/String.h"
#include "jx/tls/TlsContext.h"
#include "jx/tls/TlsFilter.h"

namespace jx::tls::test {

using jx::async::test::runToIdle;
using jx::async::test::runUntil;

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A child process that is always gone when the object is: asked to end, then killed, then reaped.
class ChildProcess {
  public:
    // Starts argv[0] found on the PATH, standard input from /dev/null and both outputs into logPath.
    ChildProcess(const std::vector<std::string>& argv, const std::string& logPath) {
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(in, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(log);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }

    // Waits at most limitMs for the exit; the status is -1 while it runs, else the exit code (or 128
    // plus the signal).
    int wait(int limitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= end)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_status;
    }

    void stop() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        if (wait(2000) == -1 && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait(5000);
        }
    }

  private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// Runs a command to its end (bounded); true when it exited with 0.
inline bool runCommand(const std::vector<std::string>& argv, const std::string& logPath,
                       int limitMs = 30000) {
    ChildProcess child(argv, logPath);
    return child.started() && child.wait(limitMs) == 0;
}

enum class KeyKind { Rsa, Ecdsa, Ed25519 };

// A certificate with its key, as files and as PEM text.
struct Issued {
    std::string certPath;
    std::string keyPath;
    jx::core::String certPem;
    jx::core::String keyPem;
};

// Certificates made with the openssl command in a private temporary directory, which is removed with
// everything in it when the object goes.
class TestPki {
  public:
    TestPki() {
        std::string pattern = (std::filesystem::temp_directory_path() / "jx-tls-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_dir = pattern;
    }
    ~TestPki() {
        std::error_code ignored;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ignored);
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    std::string path(const std::string& file) const { return m_dir + "/" + file; }
    const std::string& directory() const { return m_dir; }

    // A self-signed CA (basic constraints CA:TRUE); empty paths when openssl failed.
    Issued makeCa(const std::string& name, KeyKind kind = KeyKind::Ecdsa) {
        const std::string base = path(name);
        std::vector<std::string> argv{"openssl", "req",         "-x509", "-nodes",
                                      "-days",   "2",           "-subj", "/CN=" + name,
                                      "-keyout", base + ".key", "-out",  base + ".crt"};
        appendKey(argv, kind);
        if (!runCommand(argv, base + ".log"))
            return Issued{};
        return load(base);
    }

    // A server certificate for host (common name and DNS alternative name) signed by ca.
    Issued makeServer(const Issued& ca, const std::string& name, const std::string& host,
                      KeyKind kind = KeyKind::Rsa) {
        const std::string base = path(name);
        std::vector<std::string> request{"openssl",     "req",     "-new",        "-nodes", "-subj",
                                         "/CN=" + host, "-keyout", base + ".key", "-out",   base + ".csr"};
        appendKey(request, kind);
        writeText(base + ".ext", "subjectAltName=DNS:" + host + "\nbasicConstraints=CA:FALSE\n");
        if (!runCommand(request, base + ".log") ||
            !runCommand({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca.certPath, "-CAkey",
                         ca.keyPath, "-set_serial", std::to_string(++m_serial), "-days", "2", "-extfile",
                         base + ".ext", "-out", base + ".crt"},
                        base + ".sign.log"))
            return Issued{};
        return load(base);
    }

  private:
    static void appendKey(std::vector<std::string>& argv, KeyKind kind) {
        argv.push_back("-newkey");
        switch (kind) {
            case KeyKind::Rsa:
                argv.push_back("rsa:2048");
                break;
            case KeyKind::Ecdsa:
                argv.insert(argv.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
                break;
            case KeyKind::Ed25519:
                argv.push_back("ed25519");
                break;
        }
    }

    static Issued load(const std::string& base) {
        Issued issued{base + ".crt", base + ".key", jx::core::String(), jx::core::String()};
        issued.certPem = jx::core::String(readText(issued.certPath).c_str());
        issued.keyPem = jx::core::String(readText(issued.keyPath).c_str());
        return issued;
    }

    std::string m_dir;
    int m_serial = 1000;
};

// A client TLS filter over a TcpSocket connected to 127.0.0.1:port. The owner disconnects and drives
// the reactor to idle before it goes.
struct ClientEnd {
    ClientEnd(jx::async::SocketReactor& reactor, jx::tls::TlsContext& context)
        : socket(&reactor), filter(&socket, &context, jx::tls::TlsFilter::kClient) {}

    bool connect(jx::async::SocketReactor& reactor, int port) {
        int result = -1;
        socket.connect(
            jx::net::SocketAddress(jx::async::test::kLoopback, port), [&](bool ok) { result = ok ? 1 : 0; },
            3000);
        return runUntil(reactor, [&] { return result != -1; }) && result == 1;
    }

    jx::async::TcpSocket socket;
    jx::tls::TlsFilter filter;
};

// The result of one asynchronous operation: how often its callback ran and with what.
template <typename T>
struct Outcome {
    int calls = 0;
    T value{};
    bool done() const { return calls > 0; }
};

inline std::function<void(bool)> record(Outcome<bool>& outcome) {
    return [&outcome](bool ok) {
        ++outcome.calls;
        outcome.value = ok;
    };
}

inline std::function<void(jx::core::Binary&)> record(Outcome<jx::core::Binary>& outcome) {
    return [&outcome](jx::core::Binary& data) {
        ++outcome.calls;
        outcome.value = data;
    };
}

// Receives until `size` bytes have arrived, an empty piece ends the stream, or the time is up; then
// nothing of it is pending (the stream is disconnected when time ran out).
inline jx::core::Binary receiveAll(jx::async::SocketReactor& reactor, jx::async::StreamSocket& stream,
                                   int size, int limitMs = 10000) {
    jx::core::Binary all;
    bool pending = false;
    bool ended = false;
    std::function<void()> next = [&] {
        pending = true;
        stream.recv(
            1 << 20,
            [&](jx::core::Binary& piece) {
                pending = false;
                if (piece.isEmpty()) {
                    ended = true;
                    return;
                }
                all.append(piece);
                if (all.length() < size)
                    next();
            },
            limitMs);
    };
    next();
    if (!runUntil(
            reactor, [&] { return ended || all.length() >= size; }, limitMs)) {
        stream.disconnect(nullptr);
        runUntil(reactor, [&] { return !pending; });
    }
    return all;
}

// A client and a server filter over one loopback TCP connection, both on one reactor. The server
// context does not ask for client certificates. close() leaves everything idle, as the members'
// destructors require.
struct LoopbackPair {
    explicit LoopbackPair(jx::async::SocketReactor& r) : reactor(r) { serverContext.setVerify(false); }
    ~LoopbackPair() { close(); }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool connect() {
        jx::net::Socket peer;
        if (!jx::async::test::connectPair(reactor, clientSocket, peer))
            return false;
        jx::async::TcpSocket adopted(&reactor, &peer);
        serverSocket.swap(adopted);
        return serverSocket.isValid();
    }

    // Starts both handshakes and waits until both have ended. A client that fails before it has said
    // anything disconnects, so the server does not wait for its time-out.
    bool handshake(int timeoutMs = 5000) {
        client.handshake(record(clientHandshake), timeoutMs);
        server.handshake(record(serverHandshake), timeoutMs);
        if (!runUntil(
                reactor, [&] { return clientHandshake.done(); }, timeoutMs + 2000))
            return false;
        if (!clientHandshake.value)
            client.disconnect(nullptr);
        return runUntil(
            reactor, [&] { return serverHandshake.done(); }, timeoutMs + 2000);
    }

    void close() {
        client.disconnect(nullptr);
        server.disconnect(nullptr);
        EXPECT_TRUE(runToIdle(reactor));
    }

    jx::async::SocketReactor& reactor;
    jx::tls::TlsContext clientContext;
    jx::tls::TlsContext serverContext;
    jx::async::TcpSocket clientSocket{&reactor};
    jx::async::TcpSocket serverSocket{nullptr, nullptr};
    jx::tls::TlsFilter client{&clientSocket, &clientContext, jx::tls::TlsFilter::kClient};
    jx::tls::TlsFilter server{&serverSocket, &serverContext, jx::tls::TlsFilter::kServer};
    Outcome<bool> clientHandshake;
    Outcome<bool> serverHandshake;
};

// `openssl s_server` serving its status page (which names the protocol and suite of the connection) to
// one connection, on a port it picks; stopped with the object.
class OpensslServer {
  public:
    OpensslServer(const TestPki& pki, const Issued& certificate, const std::vector<std::string>& options)
        : m_log(pki.path("s_server.log")), m_child(argv(certificate, options), m_log) {}

    // The port once the server listens; 0 when it did not within the limit.
    int port(int limitMs = 10000) {
        const std::string marker = "ACCEPT 127.0.0.1:";
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = log();
            const size_t at = text.find(marker);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return std::stoi(text.substr(at + marker.size()));
            if (m_child.wait(0) != -1)
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }

    std::string log() const { return readText(m_log); }

  private:
    static std::vector<std::string> argv(const Issued& certificate, const std::vector<std::string>& options) {
        std::vector<std::string> args{"openssl", "s_server",           "-accept", "127.0.0.1:0",
                                      "-cert",   certificate.certPath, "-key",    certificate.keyPath,
                                      "-www",    "-naccept",           "1"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    std::string m_log;
    ChildProcess m_child;
};

}  // namespace jx::tls::test
