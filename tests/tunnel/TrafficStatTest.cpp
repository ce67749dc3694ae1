#include "tunnel_client/engine/TrafficStat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jx/core/Timer.h"
#include "tunnel_client/service/TunnelLog.h"

namespace tunnel {
namespace {

using jx::core::Timer;

class TrafficStatTest : public ::testing::Test {
  protected:
    // The test clock is static state, so an advance left in place would leak into later tests.
    void TearDown() override { Timer::resetTestClock(); }
};

TEST_F(TrafficStatTest, RatesDescribeTheLastCompletedWindow) {
    TrafficStatGroup group(Timer::now());
    group.addReceived(1500000);
    group.addSent(100000);
    Timer::advanceTestClock(10000);
    group.tick(Timer::now());
    EXPECT_EQ(group.shortStat().receivedRate(), 150000);
    EXPECT_EQ(group.shortStat().sentRate(), 10000);
    EXPECT_EQ(group.longStat().receivedRate(), 0);  // its window is still running

    group.addReceived(9000000);  // the current window does not change the rate
    Timer::advanceTestClock(5000);
    group.tick(Timer::now());
    EXPECT_EQ(group.shortStat().receivedRate(), 150000);

    Timer::advanceTestClock(5000);
    group.tick(Timer::now());
    EXPECT_EQ(group.shortStat().receivedRate(), 900000);
    Timer::advanceTestClock(10000);
    group.tick(Timer::now());
    EXPECT_EQ(group.shortStat().receivedRate(), 0);  // an idle window after a busy one

    Timer::advanceTestClock(30000);
    group.tick(Timer::now());
    EXPECT_EQ(group.longStat().receivedRate(), (1500000 + 9000000) / 60);
}

class LinesRecorder : public jx::util::ILogRecorder {
  public:
    void info(const jx::core::String& line) override { lines.push_back("I " + line.utf8()); }
    void warn(const jx::core::String& line) override { lines.push_back("W " + line.utf8()); }
    void error(const jx::core::String& line) override { lines.push_back("E " + line.utf8()); }
    std::vector<std::string> lines;
};

TEST(TunnelLog, PrefixesClientAddress) {
    LinesRecorder inner;
    TunnelLog log(&inner, jx::net::IpAddress(0x7F000001u));
    log.warn("x");
    log.info("y");
    log.error("z");
    EXPECT_EQ(inner.lines, (std::vector<std::string>{"W [Client] [127.0.0.1] x", "I [Client] [127.0.0.1] y",
                                                     "E [Client] [127.0.0.1] z"}));
    // A null recorder is accepted: the line is discarded and the call just has to return.
    TunnelLog silent(nullptr, jx::net::IpAddress(0x7F000001u));
    silent.warn("dropped");
}

}  // namespace
}  // namespace tunnel
