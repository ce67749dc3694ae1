#pragma once

#include "jx/core/Binary.h"

namespace jx::core {

// Destination of bytes.
class OutputStream {
  public:
    virtual ~OutputStream() = default;
    // True when everything was written.
    virtual bool write(const Binary& data) = 0;
    virtual bool flush() = 0;
};

}  // namespace jx::core
