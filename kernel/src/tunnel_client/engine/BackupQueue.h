#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "jx/core/Binary.h"

namespace tunnel {

// A sent packet kept until the node acknowledges it.
struct Backup {
    int64_t sequence = -1;  // the 32-bit number it was sent with; -1 when unset
    // Shared so that re-sending every kept packet (up to the limit) snapshots pointers, not bytes.
    std::shared_ptr<const jx::core::Binary> packet;
};

// The packets a downstream tunnel sent and the node has not acknowledged, oldest first, within a byte
// limit. Selector thread only.
class BackupQueue {
  public:
    static constexpr int64_t kDefaultLimit = 67108864;  // 64 MiB

    explicit BackupQueue(int64_t limit = kDefaultLimit) : m_limit(limit) {}
    virtual ~BackupQueue() = default;

    // Refuses (false) when the packet would take the held bytes over the limit. The sequence number is
    // read from bytes 2..5.
    bool push(const jx::core::Binary& packet);
    // The same, taking the packet's bytes over instead of copying them; a refused packet is left as it was.
    bool push(jx::core::Binary&& packet);
    // The kept packet with this number, or null. Kept numbers run without a gap from the oldest.
    const jx::core::Binary* find(uint32_t seq) const;
    // The number of the oldest kept packet; only while not empty.
    uint32_t oldestSequence() const { return static_cast<uint32_t>(m_queue.front().sequence); }
    // Drops every backup up to and including seq. Numbers compare as serial numbers (modulo 2^32, relative
    // to the oldest kept one), so the node's FF FF FF FF ("nothing received yet") releases nothing and
    // numbering keeps working after it wraps. Returns the number of backups released.
    int ackUpTo(uint32_t seq);
    // Oldest first, over a snapshot of the entries (the callback may push or ack); no packet is copied.
    void forEach(const std::function<void(const jx::core::Binary&)>& callback) const;
    void clear();

    int64_t limit() const { return m_limit; }
    int64_t bytes() const { return m_bytes; }
    int count() const { return static_cast<int>(m_queue.size()); }
    bool isEmpty() const { return m_queue.empty(); }

  private:
    int64_t m_limit;
    int64_t m_bytes = 0;
    std::deque<Backup> m_queue;
};

}  // namespace tunnel
