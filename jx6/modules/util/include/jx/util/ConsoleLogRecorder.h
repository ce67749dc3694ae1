#pragma once

#include "jx/util/ILogRecorder.h"

namespace jx::util {

// Lines on standard output: "HH:MM:SS line", "HH:MM:SS <WARN> line", "HH:MM:SS <ERR> line", and console
// lines as given.
// Any thread.
class ConsoleLogRecorder : public ILogRecorder {
  public:
    void info(const jx::core::String& line) override;
    void warn(const jx::core::String& line) override;
    void error(const jx::core::String& line) override;
    void console(const jx::core::String& line) override;
};

}  // namespace jx::util
