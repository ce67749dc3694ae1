// The wide-area bench's workload on loopback: the congestion control it asks of each connection, and
// checked transfers one after another on a connection kept open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Workload.h"
#include "targets/TargetServer.h"

namespace bench {
namespace {

std::string congestionOf(int fd) {
    char name[16] = {};
    socklen_t size = sizeof name;
    if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &size) != 0)
        return "?";
    return name;
}

struct ChoiceRow {
    const char* name;
    const char* congestion;
    bool connects;
};

class CongestionChoiceTest : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(CongestionChoiceTest, EachConnectionGetsTheChoiceOrFails) {
    testbed::TargetServer hash(testbed::serveHash);
    ASSERT_TRUE(hash.start());
    const std::string before = [&] {
        const int fd = connectBounded(hash.port());
        const std::string name = congestionOf(fd);
        close(fd);
        return name;
    }();
    {
        CongestionChoice choice(GetParam().congestion);
        const int fd = connectBounded(hash.port());
        EXPECT_EQ(fd >= 0, GetParam().connects);
        if (fd >= 0) {
            EXPECT_EQ(congestionOf(fd), GetParam().congestion);
            close(fd);
        }
    }
    // The kernel's choice again once the object ended.
    const int fd = connectBounded(hash.port());
    EXPECT_EQ(congestionOf(fd), before);
    close(fd);
    hash.stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, CongestionChoiceTest,
                         ::testing::Values(ChoiceRow{"Offered", "reno", true},
                                           ChoiceRow{"NotOffered", "no-such-control", false}),
                         [](const ::testing::TestParamInfo<ChoiceRow>& row) { return row.param.name; });

TEST(WorkloadTest, CheckedTransfersFollowOneAnotherOnAKeptConnection) {
    testbed::TargetServer hash(testbed::serveHash);
    ASSERT_TRUE(hash.start());
    const int fd = connectBounded(hash.port(), 10);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(downloadOn(fd, 1 << 20, true), 0) << i;
        EXPECT_GT(uploadOn(fd, (1 << 20) + i, true), 0) << i;
    }
    close(fd);
    hash.stop();
}

}  // namespace
}  // namespace bench
