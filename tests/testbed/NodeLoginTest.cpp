// Login on the reference node, and that nothing else is served before it.
#include <gtest/gtest.h>

#include "NodeProbe.h"

namespace testbed::probe {
namespace {

// Walks through the login exchange on raw probe connections: zero_make hands out a zero id, the
// key is computed from it with the token, client type and version, and zero_login presents that
// key. Each test gets a freshly started node, so no zero id or session carries over from another
// test.
class NodeLoginTest : public ::testing::Test, protected NodeFixtureBase {
  protected:
    void SetUp() override { startNode(); }
    void TearDown() override { stopNode(); }
};

struct LoginRow {
    const char* name;
    std::string token;
    bool zeroMakeFirst;
    bool spoilKey;
    bool accepted;
};

TEST_F(NodeLoginTest, ChecksKeyAndToken) {
    const LoginRow rows[] = {
        {"issued token, right key", "token-a", true, false, true},
        {"token listed with spaces", "token-b", true, false, true},
        {"wrong key", "token-a", true, true, false},
        {"unknown token with a right key", "token-x", true, false, false},
        {"no zero_make before zero_login", "token-a", false, false, false},
        {"empty token", "", true, false, false},
    };
    for (const auto& row : rows) {
        // A connection per row keeps an accepted login or a used zero id from influencing the next
        // row.
        NodeProbe probe(m_node->port(0));
        ASSERT_TRUE(probe.connected());
        std::string zeroId;
        if (row.zeroMakeFirst) {
            zeroId = probe.call("zero_make")["zero_id"];
            EXPECT_FALSE(zeroId.empty()) << row.name;
        }
        std::string key = loginKey(row.token, "ios", "2.0", zeroId);
        // Changing one character is enough, and this choice guarantees a change: a leading '0'
        // becomes '1', anything else becomes '0'.
        if (row.spoilKey)
            key[0] = key[0] == '0' ? '1' : '0';
        Dict answer = probe.call("zero_login", {{"client_token", row.token},
                                                {"client_type", "ios"},
                                                {"client_version", "2.0"},
                                                {"zero_key", key}});
        // A call that times out returns an empty dictionary, which has no error_code either; this
        // check keeps silence from passing as an accepted login.
        EXPECT_EQ(answer["@"], "return") << row.name;
        if (row.accepted) {
            EXPECT_EQ(answer.count("error_code"), 0u) << row.name;
        } else {
            EXPECT_EQ(answer["error_code"], "401") << row.name;
        }
    }
}

TEST_F(NodeLoginTest, ZeroIdServesOneAttempt) {
    NodeProbe probe(m_node->port(0));
    std::string zeroId = probe.call("zero_make")["zero_id"];
    Dict login = {{"client_token", "token-a"},
                  {"client_type", "ios"},
                  {"client_version", "1"},
                  {"zero_key", loginKey("token-a", "ios", "1", zeroId)}};
    Dict wrong = login;
    wrong["zero_key"] = "0";
    EXPECT_EQ(probe.call("zero_login", wrong)["error_code"], "401");
    // The right key for the same zero id no longer works: a fresh zero_make is needed.
    EXPECT_EQ(probe.call("zero_login", login)["error_code"], "401");
}

TEST_F(NodeLoginTest, NothingButLoginBeforeLogin) {
    TargetServer target(serveEcho);
    ASSERT_TRUE(target.start());
    // The node from SetUp has no default target. It is restarted with a listening one, so that a
    // missing target cannot explain the silence checked below; stopping it first removes its
    // tokens file before startNode records a new path.
    stopNode();
    startNode(Endpoint{"127.0.0.1", target.port()});

    NodeProbe probe(m_node->port(0));
    for (const char* method : {"latency_query", "tunnel_create", "tunnel_attach", "no_such_method"}) {
        Dict answer = probe.call(method, {{"target_id", "1"}, {"tunnel_id", "x"}});
        EXPECT_EQ(answer["error_code"], "403") << method;
    }
    // Tunnel data before login is ignored: no open reply, no acknowledgement.
    probe.sendPacket(openPacket(1, 80), 0);
    // Moves the node's manual clock on by a second, so that an answer held back on that clock
    // could still show up in the 300 ms of real waiting.
    advance(1000);
    Bytes packet;
    EXPECT_FALSE(probe.nextPacket(packet, 300));

    // After a login the same session is served.
    EXPECT_EQ(probe.login("token-a").count("error_code"), 0u);
    EXPECT_EQ(probe.call("latency_query", {{"target_id", "1"}})["latency"], "7");
}

TEST_F(NodeLoginTest, LatencyIsPerNode) {
    for (int node : {0, 1}) {
        // startNode configures latency 7 for node 0 and 42 for node 1.
        NodeProbe probe(m_node->port(node));
        probe.login("token-a");
        EXPECT_EQ(probe.call("latency_query", {{"target_id", "5"}})["latency"], node == 0 ? "7" : "42");
    }
}

}  // namespace
}  // namespace testbed::probe
