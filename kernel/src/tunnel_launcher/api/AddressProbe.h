#pragma once

#include <atomic>

#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "jx/net/URL.h"

namespace tunnel {

// Whether one address can serve the API: a TCP connection first (reset at once), then the API's own
// "ping" through that very address whatever the host name resolves to elsewhere, enciphered as every
// API call is. Each run has a private reactor and HTTP client on the calling thread; a raised stop flag
// (written by other threads) ends it within a short grace. Holds only settings: any number of threads
// may run it at once.
class AddressProbe {
  public:
    // How one run ended.
    struct Result {
        bool skipped = false;  // stopped before it knew
        bool ok = false;
        jx::core::String error;  // why it failed: "connect", "timeout", "http <status>" or the API's text
    };

    // trustAnchorFile: the anchors HTTPS connections are verified against (empty: the system's).
    AddressProbe(const jx::net::URL& apiUrl, const jx::core::String& cipherChain,
                 const jx::core::String& trustAnchorFile);

    Result run(const jx::net::IpAddress& address, const std::atomic<bool>& stop) const;

  private:
    const jx::net::URL m_url;  // host, port and scheme of the calls
    const jx::core::String m_cipherChain;
    const jx::core::String m_trustAnchorFile;
};

}  // namespace tunnel
