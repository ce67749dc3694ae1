// Which routing notices change what the network monitor knows of the network, with notices the kernel
// sends that a test cannot make it send in a namespace of its own: IPv6 router advertisements renewing
// a default route's lifetime, addresses under duplicate detection, interfaces changing state.
#include "platform/NetworkState.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using tunnel::platform::NetworkState;

template <typename T>
Bytes bytesOf(const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof value);
}

// One notice: the netlink header, the fixed part, then the attributes, each aligned.
template <typename Fixed>
Bytes notice(uint16_t type, const Fixed& fixed,
             const std::vector<std::pair<uint16_t, Bytes>>& attributes = {}) {
    Bytes out(NLMSG_HDRLEN, 0);
    const Bytes body = bytesOf(fixed);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(NLMSG_ALIGN(out.size()), 0);
    for (const auto& attribute : attributes) {
        rtattr header{static_cast<unsigned short>(RTA_LENGTH(attribute.second.size())), attribute.first};
        const Bytes head = bytesOf(header);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), attribute.second.begin(), attribute.second.end());
        out.resize(RTA_ALIGN(out.size()), 0);
    }
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(out.size());
    header.nlmsg_type = type;
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

Bytes ipv6(uint8_t last) {
    Bytes address(16, 0);
    address[0] = 0x20;
    address[1] = 0x01;
    address[15] = last;
    return address;
}

// A default route of the main table by an IPv6 router, valid for `expires` seconds.
Bytes defaultRoute(uint8_t router, uint32_t expires, uint8_t table = RT_TABLE_MAIN) {
    rtmsg route{};
    route.rtm_family = AF_INET6;
    route.rtm_table = table;
    route.rtm_type = RTN_UNICAST;
    route.rtm_protocol = RTPROT_RA;
    rta_cacheinfo cache{};
    cache.rta_expires = expires;
    return notice(RTM_NEWROUTE, route,
                  {{RTA_TABLE, bytesOf(uint32_t{table})},
                   {RTA_GATEWAY, ipv6(router)},
                   {RTA_OIF, bytesOf(int32_t{2})},
                   {RTA_PRIORITY, bytesOf(uint32_t{1024})},
                   {RTA_CACHEINFO, bytesOf(cache)}});
}

Bytes address(uint8_t last, uint32_t flags, uint32_t validSeconds) {
    ifaddrmsg message{};
    message.ifa_family = AF_INET6;
    message.ifa_prefixlen = 64;
    message.ifa_index = 2;
    ifa_cacheinfo cache{};
    cache.ifa_valid = validSeconds;
    return notice(RTM_NEWADDR, message,
                  {{IFA_ADDRESS, ipv6(last)}, {IFA_FLAGS, bytesOf(flags)}, {IFA_CACHEINFO, bytesOf(cache)}});
}

Bytes link(unsigned flags) {
    ifinfomsg message{};
    message.ifi_index = 2;
    message.ifi_flags = flags;
    return notice(RTM_NEWLINK, message);
}

// A notice and whether it is a change once the ones before it were applied.
struct Step {
    Bytes notice;
    bool changes;
};

struct StateRow {
    const char* name;
    std::vector<Step> steps;
};

class NetworkStateTest : public ::testing::TestWithParam<StateRow> {};

TEST_P(NetworkStateTest, OnlyWhatIsNewOrLeadsElsewhereIsAChange) {
    NetworkState state;
    int i = 0;
    for (const Step& step : GetParam().steps) {
        EXPECT_EQ(step.changes, state.apply(step.notice.data(), step.notice.size())) << "step " << i;
        ++i;
    }
}

constexpr unsigned kRunning = IFF_UP | IFF_RUNNING;

INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkStateTest,
    ::testing::Values(StateRow{"RouterAdvertisementRenewsTheDefaultRoute",
                               {{defaultRoute(1, 1800), true},
                                {defaultRoute(1, 1700), false},
                                {defaultRoute(1, 1600), false}}},
                      StateRow{"DefaultRouteByAnotherRouter",
                               {{defaultRoute(1, 1800), true}, {defaultRoute(2, 1800), true}}},
                      StateRow{"DefaultRouteOfAnotherTable", {{defaultRoute(1, 1800, 100), false}}},
                      StateRow{"AddressRenewed", {{address(5, 0, 3600), true}, {address(5, 0, 3500), false}}},
                      StateRow{"AddressCountsOnceItPassedDuplicateDetection",
                               {{address(5, IFA_F_TENTATIVE, 3600), false}, {address(5, 0, 3600), true}}},
                      StateRow{"InterfaceComesUpAndRuns",
                               {{link(0), false}, {link(IFF_UP), false}, {link(kRunning), true}}},
                      StateRow{"InterfaceStateRepeated", {{link(kRunning), true}, {link(kRunning), false}}},
                      StateRow{"InterfaceGoesDownAndBack",
                               {{link(kRunning), true}, {link(IFF_UP), false}, {link(kRunning), true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkStateBatchTest, EveryNoticeOfABatchIsApplied) {
    Bytes batch = defaultRoute(1, 1800);
    const Bytes second = address(5, 0, 3600);
    batch.insert(batch.end(), second.begin(), second.end());
    NetworkState state;
    EXPECT_TRUE(state.apply(batch.data(), batch.size()));
    EXPECT_FALSE(state.apply(second.data(), second.size())) << "the second notice of the batch was skipped";
}

}  // namespace
