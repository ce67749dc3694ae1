#include "Workload.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "targets/TargetServer.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using testbed::connectTo;
using testbed::recvAll;
using testbed::sendAll;

constexpr size_t kChunk = 262144;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes the lowest byte first whatever the host's byte order: 262144 (0x40000) becomes 00 00 04
// 00 00 00 00 00.
void putLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The hash source's download request: 'D' N seed with the SHA-256 check, 'd' N without.
bool requestDownload(int fd, uint64_t bytes, bool check) {
    uint8_t head[17] = {static_cast<uint8_t>(check ? 'D' : 'd')};
    putLE64(head + 1, bytes);
    putLE64(head + 9, 11);
    // The seed occupies bytes 9 to 16, so the unchecked form simply stops after the tag and the
    // length.
    return sendAll(fd, head, check ? 17 : 9);
}

// Expects the 32 raw digest bytes next on the stream, so it may only run once the whole payload
// has been read and hashed.
bool digestMatches(int fd, testbed::Sha256& sha) {
    std::string answer(32, 0);
    return recvAll(fd, reinterpret_cast<uint8_t*>(&answer[0]), answer.size()) && answer == sha.finish();
}

std::string& targetHost() {
    static std::string host = "127.0.0.1";
    return host;
}

std::string& congestionChoice() {
    static std::string name;
    return name;
}

}  // namespace

TargetHost::TargetHost(std::string address) : m_previous(std::move(targetHost())) {
    targetHost() = std::move(address);
}

TargetHost::~TargetHost() {
    targetHost() = std::move(m_previous);
}

CongestionChoice::CongestionChoice(std::string name) : m_previous(std::move(congestionChoice())) {
    congestionChoice() = std::move(name);
}

CongestionChoice::~CongestionChoice() {
    congestionChoice() = std::move(m_previous);
}

int connectBounded(uint16_t port, int seconds) {
    const int fd = connectTo(targetHost(), port);
    if (fd < 0)
        return -1;
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string& congestion = congestionChoice();
    if (!congestion.empty() && setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion.data(),
                                          static_cast<socklen_t>(congestion.size())) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

double uploadOn(int fd, uint64_t bytes, bool check) {
    const auto start = Clock::now();
    uint8_t head[9] = {static_cast<uint8_t>(check ? 'U' : 'u')};
    putLE64(head + 1, bytes);
    std::vector<uint8_t> chunk(kChunk);
    uint64_t state = 3;
    testbed::fillPattern(state, chunk.data(), chunk.size());
    testbed::Sha256 sha;
    bool ok = sendAll(fd, head, sizeof head);
    for (uint64_t left = bytes; ok && left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        if (check) {
            testbed::fillPattern(state, chunk.data(), n);
            sha.update(chunk.data(), n);
        }
        ok = sendAll(fd, chunk.data(), n);
        left -= n;
    }
    std::string answer(check ? 32 : 8, 0);
    ok = ok && recvAll(fd, reinterpret_cast<uint8_t*>(&answer[0]), answer.size());
    const double seconds = secondsSince(start);
    std::string expected(8, 0);
    for (int i = 0; i < 8; ++i)
        expected[i] = static_cast<char>(bytes >> (8 * i));
    if (check)
        expected = sha.finish();
    return ok && answer == expected ? bytes / seconds / 1e6 : -1;
}

double downloadOn(int fd, uint64_t bytes, bool check) {
    const auto start = Clock::now();
    std::vector<uint8_t> chunk(kChunk);
    testbed::Sha256 sha;
    bool ok = requestDownload(fd, bytes, check);
    for (uint64_t left = bytes; ok && left > 0;) {
        ssize_t r = recv(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(left, chunk.size())), 0);
        if (r <= 0) {
            ok = false;
        } else {
            if (check)
                sha.update(chunk.data(), static_cast<size_t>(r));
            left -= static_cast<uint64_t>(r);
        }
    }
    ok = ok && (!check || digestMatches(fd, sha));
    const double seconds = secondsSince(start);
    return ok ? bytes / seconds / 1e6 : -1;
}

namespace {

// A transfer on a connection of its own, timed from the connect: a fresh connection's handshake and
// first window are part of what it costs.
double onFreshConnection(uint16_t port, uint64_t bytes, double (*transfer)(int, uint64_t, bool), bool check) {
    const auto start = Clock::now();
    const int fd = connectBounded(port);
    if (fd < 0)
        return -1;
    const bool ok = transfer(fd, bytes, check) > 0;
    const double seconds = secondsSince(start);
    close(fd);
    return ok ? bytes / seconds / 1e6 : -1;
}

}  // namespace

double upload(uint16_t port, uint64_t bytes, bool check) {
    return onFreshConnection(port, bytes, uploadOn, check);
}

double download(uint16_t port, uint64_t bytes, bool check) {
    return onFreshConnection(port, bytes, downloadOn, check);
}

RoundTrips roundTrips(uint16_t port, int count) {
    RoundTrips out;
    int fd = connectBounded(port);
    if (fd < 0)
        return out;
    uint8_t request[64];
    uint8_t reply[64];
    std::memset(request, 'r', sizeof request);
    std::vector<double> samples;
    for (int i = 0; i < count + 50; ++i) {
        auto start = Clock::now();
        if (!sendAll(fd, request, sizeof request) || !recvAll(fd, reply, sizeof reply)) {
            close(fd);
            return out;
        }
        // count + 50 exchanges run and the first 50 go unrecorded, leaving `count` samples.
        if (i >= 50)
            samples.push_back(secondsSince(start) * 1e6);  // the first ones warm up
    }
    close(fd);
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples)
        sum += s;
    out.meanUs = sum / samples.size();
    // Percentiles are picked by index from the sorted samples: with 1000 of them, p50 is element
    // 500 and p99 element 990.
    out.p50Us = samples[samples.size() / 2];
    out.p99Us = samples[samples.size() * 99 / 100];
    return out;
}

double concurrent(uint16_t port, int connections, int messages) {
    constexpr size_t kMessage = 16384;
    std::atomic<int> failures{0};
    std::atomic<int> connected{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        // `c` is captured by value because the loop changes it while threads run; the other locals
        // are shared by reference, so the threads must be joined before this function returns.
        threads.emplace_back([&, c] {
            int fd = connectBounded(port);
            // Counted before the descriptor is checked, so a refused connection cannot leave the
            // main thread waiting forever for the full number.
            ++connected;
            if (fd < 0) {
                ++failures;
                return;
            }
            std::vector<uint8_t> out(kMessage, static_cast<uint8_t>(c));
            std::vector<uint8_t> in(kMessage);
            while (!go)
                std::this_thread::yield();
            for (int m = 0; m < messages; ++m) {
                // The first byte varies with the message and the rest with the connection (both
                // modulo 256), so a stale or crossed echo shows up as a mismatch.
                out[0] = static_cast<uint8_t>(m);
                if (!sendAll(fd, out.data(), kMessage) || !recvAll(fd, in.data(), kMessage) || in != out) {
                    ++failures;
                    break;
                }
            }
            close(fd);
        });
    }
    while (connected < connections)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Let the tunnel open every channel before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    double seconds = secondsSince(start);
    if (failures > 0)
        return -1;
    // Echoed bytes count once, not per direction: 4 connections with 100 messages make 6,553,600
    // bytes, or about 13.1 MB/s over 0.5 s. The leading cast makes the product a double, avoiding
    // int overflow.
    return static_cast<double>(connections) * messages * kMessage / seconds / 1e6;
}

GapStream downloadWatchingGaps(uint16_t port, uint64_t bytes, const std::function<void()>& midway) {
    GapStream out;
    int fd = connectBounded(port);
    if (fd < 0)
        return out;
    std::vector<uint8_t> chunk(kChunk);
    testbed::Sha256 sha;
    bool ok = requestDownload(fd, bytes, true);
    bool called = false;
    double longest = 0;
    auto start = Clock::now();
    auto last = start;
    for (uint64_t left = bytes; ok && left > 0;) {
        ssize_t r = recv(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(left, chunk.size())), 0);
        if (r <= 0) {
            ok = false;
            break;
        }
        auto now = Clock::now();
        // On the first read `left` still equals `bytes`, so the wait for the first data is not
        // taken as a gap.
        if (left < bytes)
            longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
        // Set before `midway` runs, so time spent in the callback is part of the next gap.
        last = now;
        sha.update(chunk.data(), static_cast<size_t>(r));
        left -= static_cast<uint64_t>(r);
        // For 1,000,000 bytes this fires at the first read that leaves 750,000 or fewer.
        if (!called && left <= bytes / 4 * 3) {
            called = true;
            midway();
        }
    }
    out.intact = ok && digestMatches(fd, sha);
    out.longestGapMs = longest;
    out.mbPerSecond = out.intact ? bytes / secondsSince(start) / 1e6 : -1;
    close(fd);
    return out;
}

ShortConnections shortConnections(uint16_t port, int threads, double seconds) {
    std::atomic<long> served{0};
    std::atomic<long> failed{0};
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            char text[6];
            for (long i = 0; Clock::now() < end; ++i) {
                std::snprintf(text, sizeof text, "%c%04ld", 'a' + t % 26, i % 10000);
                char back[5] = {};
                const int fd = connectBounded(port, 5);
                const bool ok = fd >= 0 && sendAll(fd, reinterpret_cast<const uint8_t*>(text), 5) &&
                                recvAll(fd, reinterpret_cast<uint8_t*>(back), 5) &&
                                std::memcmp(back, text, 5) == 0;
                if (fd >= 0)
                    close(fd);
                ++(ok ? served : failed);
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    ShortConnections out;
    out.served = served;
    out.failed = failed;
    out.perSecond = served / secondsSince(start);
    return out;
}

}  // namespace bench
