#pragma once

#include <cstdint>
#include <cstring>

#include "jx/core/Binary.h"

namespace jx::core {

// Little-endian integers on the wire and in files. Every format that carries an integer reads and
// writes it through these, so the byte order is decided in one place.
inline uint16_t readLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t readLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void writeLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void writeLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void appendLE16(Binary& out, uint16_t v) {
    uint8_t b[2];
    writeLE16(b, v);
    out.append(b, 2);
}
inline void appendLE32(Binary& out, uint32_t v) {
    uint8_t b[4];
    writeLE32(b, v);
    out.append(b, 4);
}

}  // namespace jx::core
