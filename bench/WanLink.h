#pragma once

// The emulated wide-area link as the benchmark changes it: a wirefilter between two hosts, driven through
// its management socket, so every connection crossing the link (the tunnel, OpenSSH, direct TCP) gets
// the new delay, loss and rate at the same moment without the link going down.
#include <string>

#include "WanFigures.h"

namespace bench {

// Owns the management connection; main thread only. Every read gives up after a few seconds.
class WanLink {
  public:
    explicit WanLink(std::string socketPath);
    ~WanLink();
    WanLink(const WanLink&) = delete;
    WanLink& operator=(const WanLink&) = delete;

    // Connects and reads the greeting; false with the reason.
    bool open(std::string& reason);
    // Delay (half the round trip each way, with its jitter), loss and rate, both directions.
    bool apply(const LinkSetting& setting, std::string& reason);
    // wirefilter's account of the delay, loss and rate in force, one line; "" when it gave none.
    std::string describe();

  private:
    // One management command; its answer's text. False when the answer's code is not 1000.
    bool _command(const std::string& line, std::string& answer);

    std::string m_path;
    int m_fd = -1;
};

}  // namespace bench
