#include "jx/net/SizeHeaderCapsulator.h"

#include "jx/core/Assert.h"
#include "jx/core/Endian.h"

namespace jx::net {

namespace {

constexpr const char* kSource = "jx6/modules/net/src/channel/SizeHeaderCapsulator";

}  // namespace

void SizeHeaderCapsulator::writeHeader(uint8_t* out, int payloadLength) {
    // A payload of 5 bytes is announced as 9, stored as 09 00 00 00.
    jx::core::writeLE32(out, static_cast<uint32_t>(payloadLength + HEADER_SIZE));
}

bool SizeHeaderCapsulator::read(jx::core::Binary& frame) {
    if (m_sb->available() < HEADER_SIZE)
        return false;
    const int32_t size = static_cast<int32_t>(jx::core::readLE32(m_sb->data()));
    if (size < HEADER_SIZE)
        return false;  // never consumed: the buffer limit ends the connection
    if (m_sb->available() < size)
        return false;
    m_sb->skip(HEADER_SIZE);
    jx::core::Binary* pbuffer = &frame;
    pbuffer->clear();
    if (size == HEADER_SIZE)
        return true;
    const bool taken = m_sb->read(*pbuffer, size - (int)sizeof(int32_t));
    JX_ASSERT(taken, kSource);
    JX_ASSERT(pbuffer->length() == size - (int)sizeof(int32_t), kSource);
    return true;
}

bool SizeHeaderCapsulator::write(const jx::core::Binary& frame) {
    uint8_t header[HEADER_SIZE];
    writeHeader(header, frame.length());
    if (!m_sb->write(header, HEADER_SIZE))
        return false;
    if (!m_sb->write(frame)) {
        // Takes the header back out, or the next frame would be read as this one's payload.
        m_sb->dropLast(HEADER_SIZE);
        return false;
    }
    return true;
}

}  // namespace jx::net
