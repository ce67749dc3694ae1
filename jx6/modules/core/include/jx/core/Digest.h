#pragma once

#include "jx/core/Binary.h"
#include "jx/core/String.h"

namespace jx::core {

// Plain published digests as lower-case hex ("%02x" per byte). The range forms clamp (start, length)
// like String::substring.
String md5Hex(const Binary& data);
String md5Hex(const Binary& data, int start, int length);
String sha1Hex(const Binary& data);
String sha1Hex(const Binary& data, int start, int length);
String sha256Hex(const Binary& data);
String sha256Hex(const Binary& data, int start, int length);

}  // namespace jx::core
