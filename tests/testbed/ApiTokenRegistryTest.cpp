// The tokens file the reference API server shares with the reference nodes: a token issued while both
// run is accepted by the node at once, a refused one no longer.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "ApiProbe.h"
#include "ApiServer.h"
#include "NodeProbe.h"

namespace testbed::probe {
namespace {

// Runs the API server and a node side by side, joined by the tokens file: the server keeps it up
// to date and the node is given its path. Tokens are issued or refused through ApiProbe, and a
// login at the node shows whether it follows the change without a restart. The server has to be
// ready first, because the file lies in its private directory.
class ApiTokenRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready()) << server.errorLine();
        EdgeNodeConfig config;
        config.nodes = {{0, 7}};
        config.tokensFile = server.tokensFile();
        node = std::make_unique<EdgeNode>(config);
        ASSERT_TRUE(node->start());
    }
    // Runs even when SetUp() stopped at a failed assertion, so the node may not exist yet.
    void TearDown() override {
        if (node)
            node->stop();
    }

    // Logs in through a new probe, so an earlier login cannot affect the outcome. Acceptance needs
    // a "return" answer that carries no error code.
    bool nodeAccepts(const std::string& token) {
        NodeProbe probe(node->port(0));
        Dict answer = probe.login(token);
        return answer["@"] == "return" && answer.count("error_code") == 0;
    }

    ApiServer server;
    ApiProbe api{server.port()};
    std::unique_ptr<EdgeNode> node;
};

TEST_F(ApiTokenRegistryTest, IssuedTokenIsAcceptedByARunningNode) {
    // Holds for a missing file as well as an empty one, since tokens() reads both as no lines.
    EXPECT_TRUE(server.tokens().empty());
    const std::string token = createClient(api, kApiAccessKey);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(server.tokens(), std::vector<std::string>{token});
    EXPECT_TRUE(nodeAccepts(token));
    EXPECT_FALSE(nodeAccepts("not-issued"));
}

TEST_F(ApiTokenRegistryTest, RefusedTokenLeavesTheFileAndTheNodeRefusesIt) {
    const std::string refused = createClient(api, kApiAccessKey);
    const std::string kept = createClient(api, kApiAccessKey);
    // Accepted first, so the refusal below shows that the node dropped a token it had taken
    // before.
    ASSERT_TRUE(nodeAccepts(refused));
    ASSERT_TRUE(server.command("refuse"));
    EXPECT_EQ(api.call("/api/account", "client.login", {{"token", refused.c_str()}, {"version", "1.0"}})
                  .errorCode(),
              101);
    EXPECT_EQ(server.tokens(), std::vector<std::string>{kept});
    EXPECT_FALSE(nodeAccepts(refused));
    EXPECT_TRUE(nodeAccepts(kept));
    // As the client does next: a new client, which logs in.
    const std::string renewed = createClient(api, kApiAccessKey);
    EXPECT_FALSE(login(api, renewed).empty());
    EXPECT_TRUE(nodeAccepts(renewed));
}

TEST_F(ApiTokenRegistryTest, FileIsReplacedWholeWithoutLeavingTemporaries) {
    std::set<std::string> issued;
    for (int i = 0; i < 5; ++i)
        issued.insert(createClient(api, kApiAccessKey));
    const std::vector<std::string> listed = server.tokens();
    // Compared as sets, so the order of the lines in the file does not matter.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), issued);
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(server.path("")))
        files.insert(entry.path().filename().string());
    // The exact set of names: a temporary file left by any of the five writes would be an extra
    // entry.
    EXPECT_EQ(files, (std::set<std::string>{"accounts.json", "tokens"}));
}

}  // namespace
}  // namespace testbed::probe
