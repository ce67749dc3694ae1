#pragma once

#include <cstdint>
#include <string>

#include "node/NodeConfig.h"

namespace testbed {

// The values of protect-node's options, in the library so that their forms can be tested without
// starting the program. Each returns false for text that is not of its form; `out` may then be partly set.

// --node [ADDR:]PORT[:LATENCY]: the first field is the address when it contains a '.'; LATENCY may be
// negative. "5000", "5000:40", "127.10.0.1:0" and "127.10.0.1:0:-1" are all valid.
bool parseNodePort(const std::string& text, NodePortConfig& out);
// HOST:PORT with a port of 1 to 65535 (--target, --udp-target).
bool parseEndpoint(const std::string& text, Endpoint& out);
// LOCALPORT=HOST:PORT (--forward, --udp-forward).
bool parseForward(const std::string& text, uint16_t& localPort, Endpoint& target);
// Plain decimal with an optional minus sign that fits an int.
bool parseInt(const std::string& text, int& out);

}  // namespace testbed
