// Tunnels on the reference node: create, attach and its access rule, and what an attach re-sends.
#include <gtest/gtest.h>

#include "NodeProbe.h"

namespace testbed::probe {
namespace {

class NodeTunnelTest : public ::testing::Test, protected NodeFixtureBase {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_target.start());
        startNode(Endpoint{"127.0.0.1", m_target.port()});
    }
    void TearDown() override {
        stopNode();
        m_target.stop();
    }
    std::unique_ptr<NodeProbe> loggedIn(int node, const std::string& token = "token-a") {
        auto probe = std::make_unique<NodeProbe>(m_node->port(node));
        EXPECT_EQ(probe->login(token).count("error_code"), 0u);
        return probe;
    }

    TargetServer m_target{serveEcho};
};

TEST_F(NodeTunnelTest, CreateGivesANewTunnelId) {
    auto a = loggedIn(0);
    auto b = loggedIn(1);
    std::string first = a->call("tunnel_create", {{"target_id", "12345"}})["tunnel_id"];
    std::string second = b->call("tunnel_create", {{"target_id", "12345"}})["tunnel_id"];
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second);
    // One tunnel per connection; a bad target id is refused.
    EXPECT_EQ(a->call("tunnel_create", {{"target_id", "1"}})["error_code"], "409");
    auto c = loggedIn(0);
    EXPECT_EQ(c->call("tunnel_create", {{"target_id", "12x"}})["error_code"], "400");
}

struct AttachRow {
    const char* name;
    std::string token;
    std::string tunnelId;  // empty: the tunnel created by token-a for target 12345
    std::string targetId;
    std::string errorCode;  // empty: attached
};

TEST_F(NodeTunnelTest, AttachChecksTunnelOwnerAndTarget) {
    auto creator = loggedIn(0);
    std::string id = creator->call("tunnel_create", {{"target_id", "12345"}})["tunnel_id"];
    const AttachRow rows[] = {
        {"unknown tunnel", "token-a", "0123456789abcdef", "12345", "201"},
        {"another client's tunnel", "token-b", "", "12345", "403"},
        {"another target", "token-a", "", "12346", "403"},
        {"missing target id", "token-a", "", "", "403"},
        {"own tunnel, other node", "token-a", "", "12345", ""},
    };
    for (const auto& row : rows) {
        auto probe = loggedIn(1, row.token);
        Dict answer = probe->call("tunnel_attach", {{"tunnel_id", row.tunnelId.empty() ? id : row.tunnelId},
                                                    {"target_id", row.targetId}});
        EXPECT_EQ(answer["@"], "return") << row.name;
        if (row.errorCode.empty()) {
            EXPECT_EQ(answer.count("error_code"), 0u) << row.name;
        } else {
            EXPECT_EQ(answer["error_code"], row.errorCode) << row.name;
        }
    }
}

// Packets of the node as (type, seq), acknowledgements skipped.
std::vector<std::pair<int, uint32_t>> channelPackets(NodeProbe& probe, size_t count) {
    std::vector<std::pair<int, uint32_t>> out;
    Bytes p;
    while (out.size() < count && probe.nextChannelPacket(p))
        out.emplace_back(p[1], getLE32(p.data() + 2));
    return out;
}

TEST_F(NodeTunnelTest, AttachResendsUnacknowledgedPacketsAndNumberingContinues) {
    auto first = loggedIn(0);
    std::string id = first->call("tunnel_create", {{"target_id", "7"}})["tunnel_id"];
    first->sendPacket(openPacket(3, 80), 0);
    first->sendPacket(windowPacket(3, 100000), 1);
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    first->sendPacket(dataPacket(3, ping, 4), 2);
    // open reply, first window, then the echo of "ping"
    using V = std::vector<std::pair<int, uint32_t>>;
    EXPECT_EQ(channelPackets(*first, 3), (V{{2, 0}, {5, 1}, {4, 2}}));

    // Node 0 fails before anything was acknowledged (FF FF FF FF: nothing arrived yet): a new
    // connection on node 1 gets all three again.
    first->sendPacket(ackPacket(0xFFFFFFFF));
    first->barrier();
    m_node->cut(0);
    EXPECT_TRUE(first->closedByPeer(2000));
    auto second = loggedIn(1);
    EXPECT_EQ(second->call("tunnel_attach", {{"tunnel_id", id}, {"target_id", "7"}}).count("error_code"), 0u);
    EXPECT_EQ(channelPackets(*second, 3), (V{{2, 0}, {5, 1}, {4, 2}}));

    // Acknowledge up to 1; a re-sent duplicate of the client's packet 2 is dropped, 3 continues.
    second->sendPacket(ackPacket(1));
    second->sendPacket(dataPacket(3, ping, 4), 2);
    const uint8_t pong[] = {'p', 'o', 'n', 'g'};
    second->sendPacket(dataPacket(3, pong, 4), 3);
    Bytes echo;
    ASSERT_TRUE(second->nextChannelPacket(echo));
    EXPECT_EQ(getLE32(echo.data() + 2), 3u);
    EXPECT_EQ(std::string(echo.begin() + 10, echo.end()), "pong");
    Bytes extra;
    EXPECT_FALSE(second->nextChannelPacket(extra, 300)) << "the duplicate was echoed";

    // The next attach re-sends only what is still unacknowledged.
    second.reset();
    auto third = loggedIn(1);
    EXPECT_EQ(third->call("tunnel_attach", {{"tunnel_id", id}, {"target_id", "7"}}).count("error_code"), 0u);
    EXPECT_EQ(channelPackets(*third, 2), (V{{4, 2}, {4, 3}}));
}

TEST_F(NodeTunnelTest, ATunnelNobodyCarriesIsDroppedAfterTwoMinutes) {
    std::string id;
    {
        auto first = loggedIn(0);
        id = first->call("tunnel_create", {{"target_id", "7"}})["tunnel_id"];
    }
    // Still there after 119 s without a connection...
    advance(119000);
    auto second = loggedIn(1);
    EXPECT_EQ(second->call("tunnel_attach", {{"tunnel_id", id}, {"target_id", "7"}}).count("error_code"), 0u);
    second.reset();
    // ...and gone 120 s after the last connection left.
    auto probe = loggedIn(1);
    advance(120001);
    probe->barrier();
    EXPECT_EQ(probe->call("tunnel_attach", {{"tunnel_id", id}, {"target_id", "7"}})["error_code"], "201");
}

TEST_F(NodeTunnelTest, AttachTakesTheTunnelFromAStaleConnection) {
    auto first = loggedIn(0);
    std::string id = first->call("tunnel_create", {{"target_id", "7"}})["tunnel_id"];
    auto second = loggedIn(1);
    EXPECT_EQ(second->call("tunnel_attach", {{"tunnel_id", id}, {"target_id", "7"}}).count("error_code"), 0u);
    EXPECT_TRUE(first->closedByPeer(2000));
}

}  // namespace
}  // namespace testbed::probe
