#include "tunnel_launcher/api/ApiClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "FakeHttpAccess.h"

namespace {

using jx::core::Any;
using jx::core::Array;
using jx::core::Dictionary;
using jx::core::String;
using jx::net::URL;
using jx::test::FakeHttpAccess;
using tunnel::ApiClient;

class ApiClientTest : public ::testing::Test {
  protected:
    // Declared before api, which is given its address: members are destroyed in reverse order, so
    // the access outlives the client.
    FakeHttpAccess access;
    ApiClient api{&access, URL("https://api.test/api"), "s1"};
};

// One method: what the client sends for it, and what it makes of a good answer.
struct MethodRow {
    const char* name;
    std::function<bool(ApiClient&)> run;
    const char* target;
    // The JSON-RPC method name inside the body, not the HTTP verb.
    const char* method;
    const char* params;  // the sent "params" as compact JSON
    int timeoutMs;
    const char* result;  // the answer's "result"
    std::function<void(const ApiClient&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MethodRow.
void PrintTo(const MethodRow& row, std::ostream* os) {
    *os << row.name;
}

class ApiClientMethodTest : public ApiClientTest, public ::testing::WithParamInterface<MethodRow> {};

TEST_P(ApiClientMethodTest, SendsItsPathMethodAndParams) {
    const MethodRow& row = GetParam();
    access.answerRpc(std::string(R"({"id": $ID, "jsonrpc": "2.0", "result": )") + row.result + "}");
    ASSERT_TRUE(row.run(api));
    EXPECT_EQ(api.errorCode(), 0);
    EXPECT_TRUE(api.errorText().isEmpty());

    const auto& got = access.last();
    EXPECT_TRUE(got.https);
    EXPECT_EQ(got.request.target.utf8(), row.target);
    // Both time limits of the web client are the method's.
    EXPECT_LE(got.timeoutMs, row.timeoutMs);
    // A row with 15000 accepts 14001 to 15000, which leaves room for time used up before the
    // request reaches the access.
    EXPECT_GT(got.timeoutMs, row.timeoutMs - 1000);
    const Dictionary<Any> envelope = FakeHttpAccess::rpcBody(got.request);
    EXPECT_EQ(envelope["method"].toString().utf8(), row.method);
    String params;
    // The parsed params are written out again and compared as text, so a row must match the key
    // order and spacing of toJson.
    ASSERT_TRUE(jx::core::toJson(envelope["params"], params));
    EXPECT_EQ(params.utf8(), row.params);
    row.check(api);
}

// The rows are built outside any fixture, so their lambdas have no members to write to and use
// these instead. Nothing resets them between tests; each check reads only what the run of its own
// row has stored.
String g_token;
Dictionary<Any> g_client;
Array<Any> g_items;

INSTANTIATE_TEST_SUITE_P(
    Rows, ApiClientMethodTest,
    ::testing::Values(
        MethodRow{"Ping", [](ApiClient& a) { return a.ping() >= 0; }, "/api/util", "ping", "{}", 7000, "{}",
                  [](const ApiClient&) {}},
        MethodRow{"ClientCreate", [](ApiClient& a) { return a.clientCreate("key-1", "2.1", {}, &g_token); },
                  "/api/account", "client.create", R"({"access_key":"key-1","marks":{},"version":"2.1"})",
                  15000, R"({"token": "tok-9", "extra": 1})",
                  [](const ApiClient&) { EXPECT_EQ(g_token.utf8(), "tok-9"); }},
        MethodRow{"ClientLogin", [](ApiClient& a) { return a.clientLogin("tok-9", "2.1"); }, "/api/account",
                  "client.login", R"({"token":"tok-9","version":"2.1"})", 15000, R"({"session_id": "s2"})",
                  [](const ApiClient& a) { EXPECT_EQ(a.sessionId().utf8(), "s2"); }},
        MethodRow{"ClientGet", [](ApiClient& a) { return a.clientGet(&g_client); }, "/api/account",
                  "client.get", R"({"session_id":"s1"})", 15000, R"({"name": "c", "level": 3})",
                  [](const ApiClient&) {
                      EXPECT_EQ(g_client.count(), 2);
                      EXPECT_EQ(g_client["level"].toInt(), 3);
                  }},
        MethodRow{"TargetList", [](ApiClient& a) { return a.targetList(&g_items); }, "/api/app",
                  "target.list", R"({"session_id":"s1"})", 15000, R"({"items": [{"id": 1}, {"id": 2}]})",
                  [](const ApiClient&) { EXPECT_EQ(g_items.count(), 2); }}),
    [](const ::testing::TestParamInfo<MethodRow>& info) { return std::string(info.param.name); });

TEST_F(ApiClientTest, MarksTravelAsANestedObjectOfTexts) {
    access.answerRpc(R"({"id": $ID, "result": null})");
    String token("old");
    // The token starts as "old" to show that a success without a token empties it instead of
    // leaving the previous text.
    ASSERT_TRUE(api.clientCreate("k", "1", {{"os", "linux"}}, &token));
    EXPECT_TRUE(token.isEmpty());
    String params;
    ASSERT_TRUE(jx::core::toJson(FakeHttpAccess::rpcBody(access.last().request)["params"], params));
    EXPECT_EQ(params.utf8(), R"({"access_key":"k","marks":{"os":"linux"},"version":"1"})");
}

TEST_F(ApiClientTest, NullResultIsSuccessWithNothingInIt) {
    access.answerRpc(R"({"id": $ID, "result": null})");
    // The session id was "s1" before this call, so an empty one shows that the login overwrote it.
    ASSERT_TRUE(api.clientLogin("tok", "1"));
    EXPECT_TRUE(api.sessionId().isEmpty());

    // Success without the items the caller needs: false, yet no error to report.
    access.answerRpc(R"({"id": $ID, "result": null})");
    Array<Any> items{Any(1)};
    EXPECT_FALSE(api.targetList(&items));
    EXPECT_EQ(api.errorCode(), 0);
    EXPECT_TRUE(api.errorText().isEmpty());

    access.answerRpc(R"({"id": $ID, "result": null})");
    Dictionary<Any> client{{"stale", Any(1)}};
    ASSERT_TRUE(api.clientGet(&client));
    EXPECT_TRUE(client.isEmpty());
}

TEST_F(ApiClientTest, ResultThatIsNoObjectFails) {
    for (const char* result : {R"("text")", "42", "[1]", "true"}) {
        access.answerRpc(std::string(R"({"id": $ID, "result": )") + result + "}");
        Dictionary<Any> client;
        EXPECT_FALSE(api.clientGet(&client)) << result;
        // Transport failures also give -1; only the error text tells the two apart.
        EXPECT_EQ(api.errorCode(), -1) << result;
        EXPECT_EQ(api.errorText().utf8(), "Bad rpc return: not dic or null") << result;
    }
}

TEST_F(ApiClientTest, UnknownSessionClearsTheSessionId) {
    access.answerRpc(R"({"id": $ID, "error": {"code": 7, "message": "busy"}})");
    EXPECT_FALSE(api.targetList(nullptr));
    EXPECT_EQ(api.errorCode(), 7);
    EXPECT_EQ(api.sessionId().utf8(), "s1");

    access.answerRpc(R"({"id": $ID, "error": {"code": 101, "message": "会话无效"}})");
    EXPECT_FALSE(api.targetList(nullptr));
    // Code 101 makes the client drop its session id, while code 7 above left "s1" in place. Both
    // keep the server's code.
    EXPECT_EQ(api.errorCode(), 101);
    EXPECT_EQ(api.errorText().utf8(), "会话无效");
    EXPECT_TRUE(api.sessionId().isEmpty());

    // The next success clears the error.
    access.answerRpc(R"({"id": $ID, "result": {"items": []}})");
    // An empty items array is enough for success, unlike a null result, and the caller may pass
    // null when it does not want the items.
    EXPECT_TRUE(api.targetList(nullptr));
    EXPECT_EQ(api.errorCode(), 0);
    EXPECT_TRUE(api.errorText().isEmpty());
}

TEST_F(ApiClientTest, TransportFailureIsCodeMinusOneWithTheHttpText) {
    access.fail("无法连接");
    EXPECT_EQ(api.ping(), -1);
    EXPECT_EQ(api.errorCode(), -1);
    EXPECT_EQ(api.errorText().utf8(), "HTTP: 无法连接");

    access.answerRpc(R"({"id": $ID, "error": {"code": -32601, "message": "no such method"}})");
    // ping returns -1 for a server error too; the server's own code is found only in errorCode().
    EXPECT_EQ(api.ping(), -1);
    EXPECT_EQ(api.errorCode(), -32601);
}

}  // namespace
