// The reference API server's methods: the client's account sequence, and the errors it answers.
#include <gtest/gtest.h>

#include <string>

#include "ApiProbe.h"
#include "ApiServer.h"

namespace testbed::probe {
namespace {

using jx::core::Array;
using jx::core::Dictionary;

// An element that is not an object comes back as the shared empty dictionary, so a wrong shape
// shows up as failed value checks. The index is not checked here, so callers assert the count
// first. The reference points into items, so the Exchange that holds them must stay alive.
const Dictionary<Any>& at(const Array<Any>& items, int index) {
    return Exchange::dictionary(items[index]);
}

// Walks the account sequence in the order it depends on: the access key gives a token, the token
// gives a session, and the session opens client.get and target.list.
TEST(ApiAccountTest, CreateLoginGetAndTargetListInTheShapeTheClientReads) {
    ApiServer server;
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ApiProbe api(server.port());

    const std::string token = createClient(api, kApiAccessKey);
    EXPECT_EQ(token.size(), 32u);
    const std::string session = login(api, token);
    EXPECT_FALSE(session.empty());
    EXPECT_NE(session, token);

    CallOptions options;
    // An id unlike the default of 1 shows that the server echoes the request's id and does not
    // answer with a fixed one.
    options.id = 1234567;
    const Exchange got = api.call("/api/account", "client.get", {{"session_id", session.c_str()}}, options);
    EXPECT_EQ(got.answer["id"].toInt(), 1234567);
    EXPECT_TRUE(got.isResult()) << got.plain;

    const Exchange listed = api.call("/api/app", "target.list", {{"session_id", session.c_str()}});
    // get gives null when the member is not an array, so the assertions stop the test before the
    // pointer is used; the plain body is printed to show what came instead.
    const auto* items = listed.result()["items"].get<Array<Any>>();
    ASSERT_NE(items, nullptr) << listed.plain;
    ASSERT_EQ(items->count(), 1);
    const Dictionary<Any>& target = at(*items, 0);
    EXPECT_EQ(target["id"].toLongLong(), 7);
    EXPECT_EQ(target["client_ip"].toString(), "127.0.0.1");
    const auto* nodes = target["nodes"].get<Array<Any>>();
    ASSERT_NE(nodes, nullptr);
    ASSERT_EQ(nodes->count(), 2);
    EXPECT_EQ(at(*nodes, 0)["ip"].toString(), "127.0.0.1");
    EXPECT_EQ(at(*nodes, 0)["port"].toInt(), 17001);
    EXPECT_EQ(at(*nodes, 0)["type"].toString(), "standard");
    EXPECT_EQ(at(*nodes, 1)["type"].toString(), "defence");
    const auto* forwards = target["forwards"].get<Array<Any>>();
    ASSERT_NE(forwards, nullptr);
    ASSERT_EQ(forwards->count(), 2);
    EXPECT_EQ(at(*forwards, 0)["protocol"].toString(), "tcp");
    EXPECT_EQ(at(*forwards, 0)["port"].toInt(), 18000);
    EXPECT_EQ(at(*forwards, 0)["range"].toInt(), 1);
    EXPECT_EQ(at(*forwards, 1)["protocol"].toString(), "udp");
}

// One refused call and the error expected for it. The params go out as they stand, so a row can
// leave a member out or give it the wrong type.
struct ErrorRow {
    const char* name;
    const char* path;
    const char* method;
    Params params;
    int code;
    const char* message;  // a part of it
};

TEST(ApiAccountTest, AnswersErrorsWithTheirCodes) {
    ApiServer server;
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ApiProbe api(server.port());
    // The codes fall into two groups: 101 and 102 are the service's own, for credentials it does
    // not know, while -32601 (method not found) and -32602 (invalid params) are JSON-RPC's. A
    // method asked for under the wrong path is answered like an unknown one.
    const ErrorRow rows[] = {
        {"unknown access key",
         "/api/account",
         "client.create",
         {{"access_key", "00000000000000000000000000000000"}, {"marks", Params{}}, {"version", "1.0"}},
         102,
         "Unknown access key"},
        {"unknown token",
         "/api/account",
         "client.login",
         {{"token", "no-such-token"}, {"version", "1.0"}},
         101,
         ""},
        {"unknown session for client.get",
         "/api/account",
         "client.get",
         {{"session_id", "no-such"}},
         101,
         ""},
        {"unknown session for target.list", "/api/app", "target.list", {{"session_id", "no-such"}}, 101, ""},
        {"unknown method", "/api/account", "client.delete", {}, -32601, ""},
        {"method under another path", "/api/account", "ping", {}, -32601, ""},
        {"token missing", "/api/account", "client.login", {{"version", "1.0"}}, -32602, "token"},
        {"session id not a text", "/api/app", "target.list", {{"session_id", 5}}, -32602, "session_id"},
        {"marks not an object",
         "/api/account",
         "client.create",
         {{"access_key", kApiAccessKey.c_str()}, {"marks", "x"}, {"version", "1.0"}},
         -32602,
         "marks"},
    };
    // Incremented before use, so the nine rows send ids 101 to 109. As all rows share one probe,
    // distinct ids tie each answer to its own request.
    int id = 100;
    for (const ErrorRow& row : rows) {
        CallOptions options;
        options.id = ++id;
        const Exchange answer = api.call(row.path, row.method, row.params, options);
        // A refused call is still a successful HTTP exchange; the failure is told only in the JSON
        // body.
        EXPECT_EQ(answer.response.status, 200) << row.name;
        EXPECT_EQ(answer.answer["id"].toInt(), id) << row.name;
        EXPECT_FALSE(answer.isResult()) << row.name;
        EXPECT_EQ(answer.errorCode(), row.code) << row.name << ": " << answer.plain;
        EXPECT_FALSE(answer.errorMessage().empty()) << row.name;
        EXPECT_NE(answer.errorMessage().find(row.message), std::string::npos) << row.name;
    }
}

// The three maps form a chain: session-1 leads to token-1, that to key-1, and that to the account
// whose only target has id 9. Reaching the target through the session alone shows that every link
// was loaded.
TEST(ApiAccountTest, TokensAndSessionsListedInTheAccountsFileAreKnownFromTheStart) {
    ApiServer server(R"({"accounts": {"key-1": {"targets": [{"id": 9}]}},
                         "tokens": {"token-1": "key-1"},
                         "sessions": {"session-1": "token-1"}})");
    ASSERT_TRUE(server.ready()) << server.errorLine();
    EXPECT_TRUE(server.knowsToken("token-1"));
    ApiProbe api(server.port());

    const Exchange listed = api.call("/api/app", "target.list", {{"session_id", "session-1"}});
    const auto* items = listed.result()["items"].get<Array<Any>>();
    ASSERT_NE(items, nullptr) << listed.plain;
    ASSERT_EQ(items->count(), 1);
    EXPECT_EQ(at(*items, 0)["id"].toInt(), 9);
    // A listed token can also open a new session, with no client.create before it.
    EXPECT_FALSE(login(api, "token-1").empty());
}

}  // namespace
}  // namespace testbed::probe
