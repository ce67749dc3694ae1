#pragma once

#include <cstdint>

#include "jx/core/String.h"

namespace jx::core {

// A random 128-bit identifier, generated on construction from the operating system's random source. The third
// group's first digit is always 0 and the variant bits are 10.
class GUID {
  public:
    GUID();
    virtual ~GUID() = default;

    // 32 lower-case hex digits without separators: the form the system stores and sends.
    String toCompactText() const;
    // 8-4-4-4-12 grouping.
    String toText() const;

    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
};

}  // namespace jx::core
