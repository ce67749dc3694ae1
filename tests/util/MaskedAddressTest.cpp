#include "jx/util/MaskedAddress.h"

#include <gtest/gtest.h>

#include <string>

using jx::util::maskedAddress;

namespace {

struct MaskRow {
    const char* address;
    int port;  // negative: the address alone
    const char* logged;
};

// One masker for the API's front addresses and for nodes: first and last octet, nothing between.
TEST(MaskedAddressTest, HidesTheMiddleOctets) {
    const MaskRow rows[] = {
        {"10.20.30.40", -1, "10.*.*.40"},
        {"203.0.113.7", 8443, "203.*.*.7:8443"},
        {"127.10.0.1", 1, "127.*.*.1:1"},
        {"0.0.0.0", 0, "0.*.*.0:0"},
        {"255.255.255.255", 65535, "255.*.*.255:65535"},
    };
    for (const MaskRow& row : rows) {
        const jx::net::IpAddress address{jx::core::String(row.address)};
        const std::string logged =
            row.port < 0
                ? maskedAddress(address).utf8()
                : maskedAddress(jx::net::SocketAddress(address, static_cast<uint16_t>(row.port))).utf8();
        EXPECT_EQ(row.logged, logged) << row.address;
    }
}

}  // namespace
