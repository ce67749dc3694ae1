#include "jx/net/SizeHeaderFrameReader.h"

#include <algorithm>

#include "jx/core/Assert.h"
#include "jx/core/Endian.h"
#include "jx/net/SizeHeaderCapsulator.h"

namespace jx::net {

namespace {

constexpr const char* kSource = "jx6/modules/net/src/channel/SizeHeaderFrameReader";
constexpr int kHeader = SizeHeaderCapsulator::HEADER_SIZE;

int32_t frameSize(const uint8_t* p) {
    return static_cast<int32_t>(jx::core::readLE32(p));
}

}  // namespace

SizeHeaderFrameReader::Result SizeHeaderFrameReader::feed(const uint8_t* data, int length,
                                                          const FrameHandler& onFrame) {
    if (length <= 0)
        return Result::Ok;
    if (static_cast<int64_t>(m_sb.available()) + length > m_sb.limit())
        return Result::OverLimit;
    const uint8_t* p = data;
    int left = length;
    if (!m_sb.isEmpty()) {
        bool stop = false;
        const int used = _completeBuffered(p, left, onFrame, stop);
        if (stop)
            return Result::Ok;
        p += used;
        left -= used;
        if (!m_sb.isEmpty()) {
            JX_ASSERT(left == 0, kSource);
            return Result::Ok;
        }
    }
    while (left >= kHeader) {
        const int32_t size = frameSize(p);
        if (size < kHeader || size > left)
            break;
        if (!onFrame(p + kHeader, size - kHeader))
            return Result::Ok;
        p += size;
        left -= size;
    }
    if (left > 0) {
        const bool kept = m_sb.write(p, left);
        JX_ASSERT(kept, kSource);
    }
    return Result::Ok;
}

int SizeHeaderFrameReader::_completeBuffered(const uint8_t* p, int length, const FrameHandler& onFrame,
                                             bool& stop) {
    int used = 0;
    if (m_sb.available() < kHeader) {
        const int take = std::min(kHeader - m_sb.available(), length);
        const bool kept = m_sb.write(p, take);
        JX_ASSERT(kept, kSource);
        used += take;
        if (m_sb.available() < kHeader)
            return used;
    }
    const int32_t size = frameSize(m_sb.data());
    // A size below 4 is never decoded: everything waits in the buffer until its limit is reached.
    const int take = size < kHeader ? length - used : std::min(size - m_sb.available(), length - used);
    const bool kept = m_sb.write(p + used, take);
    JX_ASSERT(kept, kSource);
    used += take;
    if (size >= kHeader && m_sb.available() == size) {
        // Delivered where it lies, then consumed: the buffer is not touched during the callback.
        stop = !onFrame(m_sb.data() + kHeader, size - kHeader);
        m_sb.skip(size);
    }
    return used;
}

}  // namespace jx::net
