#pragma once

#include <cstdint>
#include <vector>

#include "jx/core/Binary.h"

namespace tunnel::sim {

// One direction of a simulated connection: the sender's queue (what its side holds that the system
// has not taken), then a byte pipe of limited size (the system's buffers and the path), then the
// receiver. Packets travel framed (a 4-byte little-endian length, then the packet), so a cut at any
// byte loses a frame's tail as a real connection would. Once cut, nothing more enters the pipe; what
// entered before the cut can still be read.
//
// One buffer holds the whole stream: [read | in the pipe | queued], so moving bytes moves two marks.
class SimPipe {
  public:
    explicit SimPipe(int64_t limit) : m_limit(limit) {}

    void sendPacket(const jx::core::Binary& packet);
    // Moves up to n bytes from the sender's queue into the pipe, as far as the pipe has room; passing
    // the cut point cuts the pipe. Returns the bytes moved.
    int64_t push(int64_t n);
    // Takes up to n bytes out of the pipe; whole packets that arrive go to out.
    int64_t pull(int64_t n, std::vector<jx::core::Binary>& out);

    // The pipe breaks once this many bytes in total have entered it.
    void cutAfter(int64_t bytes) { m_cutAt = bytes; }
    void cut() { m_cut = true; }
    bool isCut() const { return m_cut; }

    int64_t queued() const { return m_end - m_entered; }
    int64_t inPipe() const { return m_entered - m_pulled; }
    int64_t room() const { return m_limit - inPipe(); }
    int64_t entered() const { return m_entered; }

  private:
    int64_t m_limit;
    std::vector<uint8_t> m_buf;  // the stream from m_base on
    int64_t m_base = 0;
    int64_t m_end = 0;      // bytes sent in all
    int64_t m_entered = 0;  // bytes that entered the pipe
    int64_t m_pulled = 0;   // bytes the receiver took
    int64_t m_frame = 0;    // where the receiver's next frame starts
    int64_t m_cutAt = -1;
    bool m_cut = false;
};

// Both directions of one connection; a re-attach makes a new one.
struct SimConnection {
    SimConnection(int64_t upLimit, int64_t downLimit) : up(upLimit), down(downLimit) {}

    void cut() {
        up.cut();
        down.cut();
    }
    bool isCut() const { return up.isCut() || down.isCut(); }

    SimPipe up;    // client -> node
    SimPipe down;  // node -> client
};

}  // namespace tunnel::sim
