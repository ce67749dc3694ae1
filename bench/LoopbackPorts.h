#pragma once

// Loopback ports for the relays the product-path benchmark starts beside the testbed.
#include <cstdint>

namespace bench {

// A loopback port that was free a moment ago; 0 when none could be had.
uint16_t freePort();

// True once something accepts connections on 127.0.0.1:port, within 2 s.
bool waitForListener(uint16_t port);

}  // namespace bench
