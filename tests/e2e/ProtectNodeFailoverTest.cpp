// The node a running protection is bound to fails in the middle of a transfer: the application's
// connection stays open and every byte comes back intact through another node.
#include <string>

#include "ProtectTestbed.h"
#include "testbed/AppStream.h"

namespace e2e {
namespace {

using ProtectNodeFailoverTest = ProtectTestbed;

constexpr uint64_t kStreamBytes = 16ull << 20;

TEST_F(ProtectNodeFailoverTest, TheConnectionSurvivesItsNodeWithItsBytesIntact) {
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    const int bound = boundNode();
    ASSERT_NE(-1, bound);
    newLogLines();

    testbed::AppStream app(kForwardPorts[1], kStreamBytes);
    ASSERT_TRUE(app.connected());
    ASSERT_TRUE(waitFor([&] { return app.received() > kStreamBytes / 4; }, 30000)) << app.received();
    m_node->cut(bound);
    EXPECT_LT(app.received(), kStreamBytes) << "the node failed after the transfer had ended";

    ASSERT_TRUE(waitFor([&] { return app.finished(); }, 60000)) << app.received() << " bytes back";
    app.join();
    EXPECT_EQ(kStreamBytes, app.received());
    EXPECT_EQ(app.sentDigest(), app.receivedDigest());
    EXPECT_TRUE(containsLine(newLogLines(), "Tunnel attached."));
    EXPECT_NE(bound, boundNode());
}

}  // namespace
}  // namespace e2e
