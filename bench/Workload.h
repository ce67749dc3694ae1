#pragma once

// The work both benchmarks put through a path: blocking sockets on the calling thread, driven against
// the testbed's targets (the hash source/sink and the echo server) at a loopback port.
#include <cstdint>
#include <functional>
#include <string>

namespace bench {

// While one is alive, connectBounded (and so every function below) connects to `address` instead of
// 127.0.0.1: for a path that ends on another host, as direct TCP does in the wide-area benchmark. Set it
// before starting threads that connect; it is restored when the object ends.
class TargetHost {
  public:
    explicit TargetHost(std::string address);
    ~TargetHost();
    TargetHost(const TargetHost&) = delete;
    TargetHost& operator=(const TargetHost&) = delete;

  private:
    std::string m_previous;
};

// While one is alive, connectBounded (and so every function below) gives each connection this congestion
// control (TCP_CONGESTION) once it is connected: after the connect, because a route's own choice replaces
// one made before it. A connection that refuses it counts as refused. Set it before starting threads that
// connect; the previous choice ("" for the kernel's) comes back when the object ends.
class CongestionChoice {
  public:
    explicit CongestionChoice(std::string name);
    ~CongestionChoice();
    CongestionChoice(const CongestionChoice&) = delete;
    CongestionChoice& operator=(const CongestionChoice&) = delete;

  private:
    std::string m_previous;
};

// A connection (to loopback unless a TargetHost says otherwise) whose reads and writes give up after
// `seconds`, so a stalled path ends one measurement (as a failure) instead of the benchmark; -1 when refused.
int connectBounded(uint16_t port, int seconds = 30);

// One upload to the hash sink on a connection of its own; MB/s from the connect to the answer, or a
// negative value when the far end did not get exactly what was sent. With `check` the bytes are a pattern
// whose SHA-256 the sink must answer (the hashing then limits the speed); without it the sink answers the
// count.
double upload(uint16_t port, uint64_t bytes, bool check);

// One download from the hash source on a connection of its own; MB/s from the connect to the last byte,
// or a negative value when the count or the SHA-256 is wrong.
double download(uint16_t port, uint64_t bytes, bool check);

// The same on a connection already open to the hash target, which serves one command after another and
// stays open: a transfer on a warm connection, timed from its request.
double uploadOn(int fd, uint64_t bytes, bool check);
double downloadOn(int fd, uint64_t bytes, bool check);

struct RoundTrips {
    double meanUs = -1;
    double p50Us = -1;
    double p99Us = -1;
};

// Sequential 64-byte request/response exchanges with the echo target on one connection.
RoundTrips roundTrips(uint16_t port, int count);

// `connections` connections at once, each exchanging `messages` 16 KiB messages with the echo target;
// aggregate MB/s of echoed bytes, negative when a connection failed or got other bytes back.
double concurrent(uint16_t port, int connections, int messages);

// A checked download that calls `midway` once (on this thread) when a quarter of the bytes arrived.
struct GapStream {
    bool intact = false;       // every byte arrived and the SHA-256 matched
    double longestGapMs = -1;  // the longest time between two reads that returned bytes
    double mbPerSecond = -1;
};
GapStream downloadWatchingGaps(uint16_t port, uint64_t bytes, const std::function<void()>& midway);

// A node switch under a checked download: the node port(s) the host was connected to before and after the
// bound node was cut, with the same download once without a cut.
struct SwitchFigures {
    std::string boundBefore;
    std::string boundAfter;
    GapStream baseline;  // the same download without a switch
    GapStream switched;  // the bound node cut when a quarter arrived
};

// Short connections from `threads` threads for `seconds`: each connects, has 5 bytes echoed (different
// ones every time, checked) and closes, then the next one starts.
struct ShortConnections {
    long served = -1;  // connections whose 5 bytes came back right
    long failed = -1;  // refused, reset, ended early, silent for 5 s, or other bytes back
    double perSecond = -1;
};
ShortConnections shortConnections(uint16_t port, int threads, double seconds);

}  // namespace bench
