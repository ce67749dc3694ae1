#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "node/Tunnel.h"

namespace testbed {

// One direction of an emulated slow link: blocks of bytes that leave in the order they came, each once
// its due time (ms of the node clock) has come. Counts what it holds so its owner can keep it bounded.
class DelayLine {
  public:
    void push(int64_t due, FramePtr bytes) {
        m_bytes += bytes->size();
        m_blocks.emplace_back(due, std::move(bytes));
    }
    // The oldest block when it is due, else null.
    FramePtr popDue(int64_t now) {
        if (m_blocks.empty() || m_blocks.front().first > now)
            return nullptr;
        FramePtr bytes = std::move(m_blocks.front().second);
        m_blocks.pop_front();
        m_bytes -= bytes->size();
        return bytes;
    }
    std::optional<int64_t> nextDue() const {
        if (m_blocks.empty())
            return std::nullopt;
        return m_blocks.front().first;
    }
    void clear() {
        m_blocks.clear();
        m_bytes = 0;
    }
    bool empty() const { return m_blocks.empty(); }
    size_t bytes() const { return m_bytes; }

  private:
    std::deque<std::pair<int64_t, FramePtr>> m_blocks;  // due time, bytes; oldest first
    size_t m_bytes = 0;
};

}  // namespace testbed
