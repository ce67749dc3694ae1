#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testbed {

// A UDP target for tests and the demo: sends every datagram back to its sender unchanged. Owns its
// socket and one thread, which waits at most 50 ms at a time so that stop() returns quickly. start and
// stop from one thread.
class UdpEchoServer {
  public:
    UdpEchoServer() = default;
    ~UdpEchoServer();
    UdpEchoServer(const UdpEchoServer&) = delete;
    UdpEchoServer& operator=(const UdpEchoServer&) = delete;

    bool start(const std::string& host = "127.0.0.1", uint16_t port = 0);
    void stop();
    uint16_t port() const { return m_port; }

  private:
    void _run();

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace testbed
