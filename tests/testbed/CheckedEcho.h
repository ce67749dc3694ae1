#pragma once

// An application connection that sends a paced stream through a forward port and checks every byte
// that comes back, keeping the longest wait between two arrivals.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "targets/TargetServer.h"

namespace testbed {

// Byte i of the stream: a function of its offset alone, so a lost, repeated or reordered byte shows.
inline uint8_t streamByte(uint64_t i) {
    return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

// An application connection that sends a paced stream and checks every byte that comes back; it also
// keeps the longest time between two arrivals. Its own two threads; stopped and joined by the destructor.
class CheckedEcho {
  public:
    static constexpr size_t kPiece = 10240;  // every 10 ms: about 1 MB/s
    explicit CheckedEcho(uint16_t port) : m_fd(connectTo("127.0.0.1", port)) {
        if (m_fd < 0)
            return;
        m_writer = std::thread([this] { _write(); });
        m_reader = std::thread([this] { _read(); });
    }
    ~CheckedEcho() {
        m_stopWriting = true;
        m_stopReading = true;
        if (m_writer.joinable())
            m_writer.join();
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    void stopWriting() {
        m_stopWriting = true;
        if (m_writer.joinable())
            m_writer.join();
    }
    uint64_t sent() const { return m_sent; }
    uint64_t received() const { return m_received; }
    uint64_t wrongBytes() const { return m_wrong; }
    int64_t longestPauseMs() const { return m_longestPauseMs; }

  private:
    void _write() {
        std::vector<uint8_t> piece(kPiece);
        auto next = std::chrono::steady_clock::now();
        while (!m_stopWriting) {
            for (size_t i = 0; i < kPiece; ++i)
                piece[i] = streamByte(m_sent + i);
            if (!sendAll(m_fd, piece.data(), kPiece))
                return;
            m_sent += kPiece;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    void _read() {
        std::vector<uint8_t> buffer(65536);
        auto last = std::chrono::steady_clock::now();
        while (!m_stopReading) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            const auto now = std::chrono::steady_clock::now();
            // Only pauses while the writer still sends count.
            if (!m_stopWriting) {
                const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
                if (gap > m_longestPauseMs)
                    m_longestPauseMs = gap;
            }
            last = now;
            uint64_t offset = m_received;
            for (ssize_t i = 0; i < n; ++i, ++offset) {
                if (buffer[static_cast<size_t>(i)] != streamByte(offset))
                    ++m_wrong;
            }
            m_received = offset;
        }
    }

    int m_fd;
    std::atomic<bool> m_stopWriting{false};
    std::atomic<bool> m_stopReading{false};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_wrong{0};
    std::atomic<int64_t> m_longestPauseMs{0};
    std::thread m_writer;
    std::thread m_reader;
};

}  // namespace testbed
