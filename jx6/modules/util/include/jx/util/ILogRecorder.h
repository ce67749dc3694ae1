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
    // A status line for whoever watches the console, written as given (time stamp included, no file
    // line), and only where the recorder writes to the console at all: the host's standard output may
    // carry its own text, and a recorder set to log nothing keeps it clean. Dropped unless a recorder
    // says otherwise.
    virtual void console(const jx::core::String& line) { (void)line; }
};

}  // namespace jx::util
