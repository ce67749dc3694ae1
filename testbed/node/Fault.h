#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testbed {

// Failures a test can switch on for one node while it runs (EdgeNode::setFault). Each applies to the
// node's current connections and to every connection it accepts while the fault is on:
//   Silence          nothing is sent (frames are dropped, not queued); what arrives is still handled
//   Close            connections are closed gracefully, new ones right after accept
//   Reset            the same with a reset
//   RefuseLogins     "zero_login" is answered with 401 "Login refused"
//   Garbage          4096 pseudo-random bytes at once, then each frame replaced by as many such bytes
//   Oversize         a size header announcing 16 MiB + 4 at once, then the usual frames
//   NegativeLatency  "latency_query" answers "-1"
//   Blackhole        nothing is sent and nothing is read, the connections stay open: a path that went dead
//   Drip             the answer to "tunnel_create" or "tunnel_attach" goes out one byte a second, and what
//                    the connection sends after it waits behind it (each byte restarts a client's idle limit)
//   Stall            nothing is read, but what the node sends still goes out: the tunnel's acknowledgements
//                    every 500 ms, repeating the last number received, and its targets' data
//   Overgrant        the first window of every TCP channel the node opens is 2^31-1 bytes, sent ten times:
//                    a node that lets the client send without bound
enum class Fault {
    Silence,
    Close,
    Reset,
    RefuseLogins,
    Garbage,
    Oversize,
    NegativeLatency,
    Blackhole,
    Drip,
    Stall,
    Overgrant
};

constexpr Fault kAllFaults[] = {Fault::Silence, Fault::Close,    Fault::Reset,           Fault::RefuseLogins,
                                Fault::Garbage, Fault::Oversize, Fault::NegativeLatency, Fault::Blackhole,
                                Fault::Drip,    Fault::Stall,    Fault::Overgrant};

// The faults switched on for one node. Owned by the EdgeNode; loop thread only.
class FaultSet {
  public:
    bool has(Fault fault) const { return (m_bits & bitOf(fault)) != 0; }
    void set(Fault fault, bool on) { m_bits = on ? m_bits | bitOf(fault) : m_bits & ~bitOf(fault); }

  private:
    static uint32_t bitOf(Fault fault) { return 1u << static_cast<unsigned>(fault); }
    uint32_t m_bits = 0;
};

// The names protect-node's commands use: silence, close, reset, refuse, garbage, oversize, negative,
// blackhole, drip, stall, overgrant.
inline std::optional<Fault> faultNamed(const std::string& name) {
    static const struct {
        const char* name;
        Fault fault;
    } names[] = {{"silence", Fault::Silence},
                 {"close", Fault::Close},
                 {"reset", Fault::Reset},
                 {"refuse", Fault::RefuseLogins},
                 {"garbage", Fault::Garbage},
                 {"oversize", Fault::Oversize},
                 {"negative", Fault::NegativeLatency},
                 {"blackhole", Fault::Blackhole},
                 {"drip", Fault::Drip},
                 {"stall", Fault::Stall},
                 {"overgrant", Fault::Overgrant}};
    for (const auto& entry : names) {
        if (name == entry.name)
            return entry.fault;
    }
    return std::nullopt;
}

}  // namespace testbed
