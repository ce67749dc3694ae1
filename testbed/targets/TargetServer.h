#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mbedtls_sha256_context;

namespace testbed {

// A blocking TCP server for tests and the benchmark: one thread accepts, one thread per connection runs
// the service. stop() ends the accept loop, shuts every open connection down and joins all threads.
// Threads of finished connections are joined as new ones come, so a burst of short connections does not
// pile up threads until the system refuses more.
// start/stop from one thread; the service runs on the connection threads.
class TargetServer {
  public:
    // Serves one connected socket; returns when done (the server closes the socket).
    using Service = std::function<void(int fd)>;

    explicit TargetServer(Service service);
    ~TargetServer();
    TargetServer(const TargetServer&) = delete;
    TargetServer& operator=(const TargetServer&) = delete;

    bool start(const std::string& host = "127.0.0.1", uint16_t port = 0);
    void stop();
    uint16_t port() const { return m_port; }

  private:
    void _acceptLoop();
    using Workers = std::list<std::thread>;
    void _serve(int fd, Workers::iterator self);

    Service m_service;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::set<int> m_open;                   // guarded by m_lock
    Workers m_workers;                      // guarded by m_lock
    std::vector<Workers::iterator> m_done;  // guarded by m_lock: workers about to return, to be joined
};

// Echoes every byte back until the peer closes.
void serveEcho(int fd);

// Source and sink with SHA-256 checks. The peer sends a command byte and a length N (8 bytes, LE):
//   'U' N, then N bytes: the server answers the 32-byte SHA-256 of the bytes it received;
//   'D' N seed(8, LE): the server sends N bytes of the pattern for seed, then their 32-byte SHA-256.
// Without the checks, for measuring: 'u' N, then N bytes: answered with N (8 bytes, LE); 'd' N: N bytes.
// Commands follow one another on the same connection until the peer closes it.
void serveHash(int fd);

// The deterministic byte pattern the source sends (xorshift64 from seed); continues across calls.
void fillPattern(uint64_t& state, uint8_t* p, size_t n);

// Streaming SHA-256.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const uint8_t* p, size_t n);
    std::string finish();  // 32 raw bytes

  private:
    std::unique_ptr<mbedtls_sha256_context> m_ctx;
};

// Blocking socket helpers shared by the targets, the tests and the benchmark.
bool sendAll(int fd, const uint8_t* p, size_t n);
bool recvAll(int fd, uint8_t* p, size_t n);
// Connects to host:port with TCP_NODELAY; -1 on failure.
int connectTo(const std::string& host, uint16_t port);

}  // namespace testbed
