// The reference API server's test switches: broken answers, an empty target list, a refused session,
// and "clear" putting everything back.
#include <gtest/gtest.h>

#include <string>

#include "ApiProbe.h"
#include "ApiServer.h"

namespace testbed::probe {
namespace {

using jx::core::Array;

class ApiSwitchesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.ready()) << server.errorLine(); }

    Exchange ping(int id = 1) {
        CallOptions options;
        options.id = id;
        return api.call("/api/util", "ping", {}, options);
    }
    int targetCount(const std::string& session) {
        const Exchange listed = api.call("/api/app", "target.list", {{"session_id", session.c_str()}});
        const auto* items = listed.result()["items"].get<Array<Any>>();
        return items ? items->count() : -1;
    }

    ApiServer server;
    ApiProbe api{server.port()};
};

struct BreakRow {
    const char* name;
    const char* command;
    int status;
    const char* reason;
    const char* contentType;  // its start
    bool enciphered;
    bool wrongId;  // a whole answer, but to another id
};

void PrintTo(const BreakRow& row, std::ostream* out) {
    *out << row.name;
}

class ApiBrokenAnswerTest : public ApiSwitchesTest, public ::testing::WithParamInterface<BreakRow> {};

TEST_P(ApiBrokenAnswerTest, UntilCleared) {
    const BreakRow& row = GetParam();
    ASSERT_TRUE(server.command(row.command));
    for (int id : {5, 6}) {
        const Exchange broken = ping(id);
        EXPECT_EQ(broken.response.status, row.status);
        EXPECT_EQ(broken.response.reason.utf8(), row.reason);
        EXPECT_EQ(broken.header("Content-Type").rfind(row.contentType, 0), 0u)
            << broken.header("Content-Type");
        EXPECT_EQ(broken.enciphered, row.enciphered);
        if (row.wrongId) {
            EXPECT_TRUE(broken.isResult()) << broken.plain;
            EXPECT_NE(broken.answer["id"].toInt(), id);
        } else {
            EXPECT_FALSE(broken.isResult());
        }
    }
    ASSERT_TRUE(server.command("clear"));
    const Exchange healed = ping(7);
    EXPECT_EQ(healed.response.status, 200);
    EXPECT_EQ(healed.answer["id"].toInt(), 7);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ApiBrokenAnswerTest,
    ::testing::Values(BreakRow{"HtmlPage", "break html", 200, "OK", "text/html", false, false},
                      BreakRow{"WrongId", "break id", 200, "OK", "application/json", true, true},
                      BreakRow{"Status500", "break 500", 500, "Internal Server Error", "text/plain", false,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiSwitchesTest, BreakNamingAMethodSparesTheOthers) {
    const std::string session = login(api, createClient(api, kApiAccessKey));
    ASSERT_TRUE(server.command("break 500 target.list"));
    EXPECT_EQ(ping().response.status, 200);
    EXPECT_EQ(targetCount(session), -1);
    ASSERT_TRUE(server.command("clear"));
    EXPECT_EQ(targetCount(session), 1);
}

TEST_F(ApiSwitchesTest, EmptyTargetListUntilCleared) {
    const std::string session = login(api, createClient(api, kApiAccessKey));
    ASSERT_TRUE(server.command("empty"));
    EXPECT_EQ(targetCount(session), 0);
    ASSERT_TRUE(server.command("clear"));
    EXPECT_EQ(targetCount(session), 1);
}

TEST_F(ApiSwitchesTest, RefusedSessionIsForgotten) {
    const std::string token = createClient(api, kApiAccessKey);
    const std::string session = login(api, token);
    const Params get{{"session_id", session.c_str()}};
    ASSERT_TRUE(server.command("refuse"));
    EXPECT_EQ(api.call("/api/account", "client.get", get).errorCode(), 101);
    EXPECT_EQ(api.call("/api/account", "client.get", get).errorCode(), 101);
    EXPECT_EQ(targetCount(session), -1);
    // Only the session went: the token logs in again, once.
    const std::string again = login(api, token);
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(api.call("/api/account", "client.get", {{"session_id", again.c_str()}}).isResult());
}

TEST_F(ApiSwitchesTest, UnknownCommandIsRefusedAndChangesNothing) {
    for (const char* bad : {"dance", "break teapot", "shift soon", "refuse now"})
        EXPECT_FALSE(server.command(bad)) << bad;
    EXPECT_EQ(ping().response.status, 200);
}

}  // namespace
}  // namespace testbed::probe
