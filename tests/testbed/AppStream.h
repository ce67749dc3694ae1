#pragma once

// An application connection for the end-to-end tests: a writer thread sends pattern bytes, a reader
// thread takes what comes back, and both hash what they saw.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "targets/TargetServer.h"

namespace testbed {

// One application connection: a writer thread sends `total` pattern bytes, a reader thread takes what
// comes back; both hash what they saw. The socket stays open until the end (a half-close would end the
// forwarded channel). With pauseAt, the writer stops after that many bytes until resume().
class AppStream {
  public:
    AppStream(uint16_t port, uint64_t total, uint64_t pauseAt = 0)
        : m_total(total), m_pauseAt(pauseAt), m_fd(connectTo("127.0.0.1", port)) {
        if (m_fd < 0)
            return;
        m_writer = std::thread([this] { _write(); });
        m_reader = std::thread([this] { _read(); });
    }
    ~AppStream() {
        m_stopping = true;
        if (m_fd >= 0)
            shutdown(m_fd, SHUT_RDWR);
        if (m_writer.joinable())
            m_writer.join();
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    void resume() { m_resumed = true; }
    bool finished() const { return m_finished; }
    uint64_t received() const { return m_received; }
    void join() {
        m_writer.join();
        m_reader.join();
    }
    std::string sentDigest() const { return m_sentDigest; }
    std::string receivedDigest() const { return m_receivedDigest; }

  private:
    void _write() {
        Sha256 sha;
        uint64_t state = 7;
        std::vector<uint8_t> chunk(65536);
        for (uint64_t left = m_total; left > 0;) {
            const uint64_t sent = m_total - left;
            if (m_pauseAt > 0 && sent == m_pauseAt) {
                while (!m_resumed && !m_stopping)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            uint64_t room = left;
            if (m_pauseAt > sent)
                room = std::min<uint64_t>(room, m_pauseAt - sent);
            size_t n = static_cast<size_t>(std::min<uint64_t>(room, chunk.size()));
            fillPattern(state, chunk.data(), n);
            sha.update(chunk.data(), n);
            if (!sendAll(m_fd, chunk.data(), n))
                break;
            left -= n;
        }
        m_sentDigest = sha.finish();
    }
    void _read() {
        Sha256 sha;
        std::vector<uint8_t> chunk(65536);
        while (m_received < m_total) {
            ssize_t r = recv(m_fd, chunk.data(), chunk.size(), 0);
            if (r <= 0)
                break;
            sha.update(chunk.data(), static_cast<size_t>(r));
            m_received += static_cast<uint64_t>(r);
        }
        m_receivedDigest = sha.finish();
        m_finished = true;
    }

    uint64_t m_total;
    uint64_t m_pauseAt;
    std::atomic<bool> m_resumed{false};
    std::atomic<bool> m_stopping{false};
    int m_fd;
    std::thread m_writer;
    std::thread m_reader;
    std::atomic<uint64_t> m_received{0};
    std::atomic<bool> m_finished{false};
    std::string m_sentDigest;
    std::string m_receivedDigest;
};

}  // namespace testbed
