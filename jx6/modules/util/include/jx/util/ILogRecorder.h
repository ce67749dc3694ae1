#pragma once

#include "jx/core/String.h"

namespace jx::util {

// Where log lines go. Each call takes one complete message, without time stamp or line end.
class ILogRecorder {
  public:
    virtual void info(const jx::core::String& line) = 0;
    virtual void warn(const jx::core::String& line) = 0;
    virtual void error(const jx::core::String& line) = 0;
    virtual ~ILogRecorder() = default;
};

}  // namespace jx::util
