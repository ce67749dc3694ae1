#pragma once

#include "jx/net/IpAddress.h"
#include "jx/util/ILogRecorder.h"

namespace tunnel {

// The log of one tunnel client: every line goes to the inner recorder prefixed with
// "[Client] [" + client address + "] ". Without an inner recorder lines are dropped. The inner recorder
// is borrowed and outlives the log; it may be the thread-safe recorder.
class TunnelLog : public jx::util::ILogRecorder {
  public:
    TunnelLog(jx::util::ILogRecorder* inner, jx::net::IpAddress clientAddress);
    ~TunnelLog() override = default;

    void info(const jx::core::String& line) override;
    void warn(const jx::core::String& line) override;
    void error(const jx::core::String& line) override;
    // Unprefixed: console lines carry their own origin.
    void console(const jx::core::String& line) override;

  private:
    jx::core::String _prefixed(const jx::core::String& line) const;

    jx::util::ILogRecorder* m_inner;  // not owned, may be null
    jx::net::IpAddress m_clientAddress;
};

}  // namespace tunnel
