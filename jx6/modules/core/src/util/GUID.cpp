#include "jx/core/GUID.h"

#include <cstdio>

#include "util/SystemRandom.h"

namespace jx::core {

GUID::GUID() {
    // From the kernel's generator: identifiers made in processes started in the same second, or after the
    // C library generator was seeded alike, must still differ (they name file-lock owners and nonces).
    uint8_t b[16];
    fillSystemRandom(b, sizeof b);
    data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
            static_cast<uint32_t>(b[2]) << 8 | b[3];
    data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    data3 = static_cast<uint16_t>((b[6] & 0x0F) << 8 | b[7]);
    for (int i = 0; i < 8; ++i)
        data4[i] = b[8 + i];
    data4[0] = static_cast<uint8_t>((data4[0] & 0x3F) | 0x80);
}

String GUID::toCompactText() const {
    char text[40];
    std::snprintf(text, sizeof text, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return String(text);
}

String GUID::toText() const {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return String(text);
}

}  // namespace jx::core
