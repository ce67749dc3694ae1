#pragma once

// Peers of the tunnel core for its tests: an upstream that records (and may hold) what it is handed, a
// port that records what the core tells an application's socket, and the node's packets.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "jx/core/Binary.h"
#include "jx/core/Endian.h"
#include "tunnel_client/client/IUpstream.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/engine/IChannelPort.h"
#include "tunnel_client/engine/TunnelCore.h"

namespace tunnel::test {

using jx::core::Binary;

// Holds what it is handed while `holding` (a node that stopped reading), else gives it to the system.
class FakeUpstream : public IUpstream {
  public:
    void send(const Binary& packet) override {
        packets.push_back(packet);
        if (holding)
            queued += packet.length();
    }
    int64_t queuedBytes() const override { return queued; }

    // The packets of one type (kind 2/3 messages), or acknowledgements (kind 1).
    std::vector<packet::View> views(uint8_t kind, uint8_t type) const {
        std::vector<packet::View> found;
        for (const Binary& p : packets) {
            packet::View v;
            if (packet::parse(p, v) && v.kind == kind && v.type == type)
                found.push_back(v);
        }
        return found;
    }
    // Message types in order, acknowledgements left out: "O" open, "D" data, "W" window, "C" close.
    std::string script() const {
        std::string s;
        for (const Binary& p : packets) {
            packet::View v;
            if (!packet::parse(p, v) || v.isAck())
                continue;
            s += v.type == packet::kOpen     ? "O"
                 : v.type == packet::kData   ? "D"
                 : v.type == packet::kWindow ? "W"
                                             : "C";
        }
        return s;
    }

    std::vector<Binary> packets;
    bool holding = false;
    int64_t queued = 0;
};

class FakePort : public IChannelPort {
  public:
    void write(const uint8_t* data, int length) override {
        written.append(data, length);
        ++writes;
    }
    void allowRead(int64_t bytes) override { allowed += bytes; }
    // What the core allowed and the application has not sent is what the socket has not read.
    int64_t withdrawRead(int64_t bytes) override {
        const int64_t taken = std::max<int64_t>(0, std::min(bytes, allowed - sent));
        allowed -= taken;
        withdrawn += taken;
        return taken;
    }
    void end() override { ++ends; }
    void abort() override { ++aborts; }
    int64_t unread() const override { return backlog; }

    Binary written;
    int writes = 0;
    int64_t allowed = 0;
    int64_t sent = 0;  // counted by the tests that read within the allowance
    int64_t withdrawn = 0;
    int ends = 0;
    int aborts = 0;
    int64_t backlog = 0;
};

class RecordingReport : public ITunnelReport {
  public:
    void warn(const jx::core::String& line) override { lines.push_back(line.utf8()); }
    std::vector<std::string> lines;
};

// A packet from the node with its number stamped.
inline Binary fromNode(Binary p, uint32_t seq) {
    packet::setSequence(p, seq);
    return p;
}
inline Binary ack(uint32_t seq) {
    return packet::makeAck(seq);
}
inline Binary bytesOf(const std::string& s) {
    return Binary(s);
}

}  // namespace tunnel::test
