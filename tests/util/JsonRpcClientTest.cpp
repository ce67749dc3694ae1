/*
 * Checks a JSON-RPC client from the outside, by scripting what the network answers and reading
 * back what was sent. Each test queues answers in the fake access, then calls through the client,
 * which sends its envelope by way of the web client. Answers are used in the order they were
 * queued, so scripting comes before the call that needs it. Successful calls are checked by their
 * result and recorded request, failing ones by a table that gives the scripted answer, the
 * exception and its message. In the body templates $ID takes the id of the request being answered.
 */
#include "jx/util/JsonRpcClient.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "FakeHttpAccess.h"
#include "jx/core/Sequence.h"

namespace {

using jx::core::Any;
using jx::core::Array;
using jx::core::Dictionary;
using jx::core::Exception;
using jx::core::String;
using jx::net::URL;
using jx::test::FakeHttpAccess;
using jx::util::JsonRpcClient;
using jx::util::RpcException;
using jx::util::WebClient;

// The members are built in the order they are declared and each one takes the address of the one
// before, so access must stay ahead of web, and web ahead of rpc.
class JsonRpcClientTest : public ::testing::Test {
  protected:
    // The method name is fixed because the tests vary only the params and the answer.
    // PostsAPrettyEnvelopeAsJson expects this same name in the envelope.
    Any call(const Dictionary<Any>& params = {}) { return rpc.call("client.login", params); }

    FakeHttpAccess access;
    WebClient web{&access};
    JsonRpcClient rpc{&web, URL("https://api.test/api/account")};
};

TEST_F(JsonRpcClientTest, PostsAPrettyEnvelopeAsJson) {
    access.answerRpc(R"({"id": $ID, "jsonrpc": "2.0", "result": {"session_id": "s1"}})");
    const Any result = call({{"version", Any("1.0")}, {"token", Any("t")}});

    const auto& got = access.last();
    EXPECT_TRUE(got.https);
    EXPECT_EQ(got.request.method.utf8(), "POST");
    EXPECT_EQ(got.request.target.utf8(), "/api/account");
    EXPECT_EQ(got.request.headers["Content-Type"].utf8(), "application/json");

    // The raw text is checked as well as the parsed form, since parsing would lose the line breaks
    // and the order of the keys.
    const std::string text = got.request.body.toStdString();
    EXPECT_NE(text.find("\r\n\t\""), std::string::npos) << text;  // the pretty form
    // The keys are expected in alphabetical order: id, jsonrpc, method, params.
    EXPECT_LT(text.find("\"id\""), text.find("\"jsonrpc\""));
    EXPECT_LT(text.find("\"jsonrpc\""), text.find("\"method\""));
    EXPECT_LT(text.find("\"method\""), text.find("\"params\""));
    const Dictionary<Any> envelope = FakeHttpAccess::rpcBody(got.request);
    EXPECT_EQ(envelope.count(), 4);
    // Only the lower bound is checked, because the id comes from a running sequence that other
    // calls may already have moved on.
    EXPECT_GE(envelope["id"].toInt(), 1);
    EXPECT_EQ(envelope["jsonrpc"].toString().utf8(), "2.0");
    EXPECT_EQ(envelope["method"].toString().utf8(), "client.login");
    const Dictionary<Any> params = envelope["params"].cast<Dictionary<Any>>();
    EXPECT_EQ(params.count(), 2);
    EXPECT_EQ(params["token"].toString().utf8(), "t");
    EXPECT_EQ(params["version"].toString().utf8(), "1.0");

    // A fatal check, so that the cast below is not tried on a value of another type.
    ASSERT_TRUE(result.is<Dictionary<Any>>());
    EXPECT_EQ(result.cast<Dictionary<Any>>()["session_id"].toString().utf8(), "s1");
}

TEST_F(JsonRpcClientTest, ResultsComeBackAsSent) {
    access.answerRpc(R"({"id": $ID, "result": null})");
    // A JSON null is a valid result and comes back as an empty Any, not as an exception.
    EXPECT_TRUE(call().isEmpty());
    access.answerRpc(R"({"id": $ID, "result": [1, "二"]})");
    const Any list = call();
    ASSERT_TRUE(list.is<Array<Any>>());
    EXPECT_EQ(list.cast<Array<Any>>()[1].toString().utf8(), "二");
    // A null "error" beside the result is no error.
    access.answerRpc(R"({"id": $ID, "result": 5, "error": null})");
    EXPECT_EQ(call().toInt(), 5);
}

TEST_F(JsonRpcClientTest, CallIdsCountUpAndWrapToOne) {
    // Starting one below the largest int makes three calls cross the limit: INT_MAX - 1, INT_MAX,
    // then 1. Zero and negative ids are skipped.
    jx::core::setNextSequenceForTest(INT_MAX - 1);
    for (int i = 0; i < 3; ++i)
        access.answerRpc(R"({"id": $ID, "result": null})");
    call();
    call();
    call();
    // Must be fatal, because the lines below index the first three requests.
    ASSERT_EQ(access.received().size(), 3u);
    EXPECT_EQ(FakeHttpAccess::rpcId(access.received()[0].request), INT_MAX - 1);
    EXPECT_EQ(FakeHttpAccess::rpcId(access.received()[1].request), INT_MAX);
    EXPECT_EQ(FakeHttpAccess::rpcId(access.received()[2].request), 1);
}

// How an answer is scripted, and what the call must throw for it.
struct FailureRow {
    // Also becomes the suffix of the test name, so it must be unique among the rows and hold only
    // letters, digits or underscores.
    const char* name;
    // Chooses which scripting call of the fake access the test makes. Rpc rows leave status at 0,
    // because it is not read for them.
    enum Kind { Rpc, Http, Fail } kind;
    int status;        // Http: the status answered
    const char* text;  // Rpc: body template; Http and Fail: reason phrase
    int code;          // the RpcException's code, or kPlain for a plain Exception
    // The whole expected message, compared as UTF-8.
    const char* message;
};
// Lies far from the codes used in the rows, so a plain Exception cannot be confused with an
// RpcException that carries a code.
constexpr int kPlain = INT_MIN;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureRow. Failures then show the row's name instead of its raw bytes.
void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

class JsonRpcFailureTest : public JsonRpcClientTest, public ::testing::WithParamInterface<FailureRow> {};

// Runs one row: script the answer, make the call, then compare whatever was thrown. A row passes
// only if both the kind of exception and its message fit.
TEST_P(JsonRpcFailureTest, ThrowsTheMatchingException) {
    const FailureRow& row = GetParam();
    switch (row.kind) {
        case FailureRow::Rpc:
            access.answerRpc(row.text);
            break;
        case FailureRow::Http:
            // The HTML body is there to show that a bad HTTP status is reported by status and
            // reason alone. For example, 500 with its reason gives "HTTP: 500-Internal Server
            // Error".
            access.answer(row.status, row.text, {}, "<html>error</html>");
            break;
        case FailureRow::Fail:
            access.fail(row.text);
            break;
    }
    try {
        call();
        // FAIL records the failure and returns from the test. It throws nothing, so the handlers
        // below do not see it.
        FAIL() << "no exception";
    } catch (const RpcException& e) {
        // A row that expects kPlain fails here, since no scripted code equals it.
        EXPECT_EQ(e.code, row.code);
        EXPECT_EQ(e.message.utf8(), row.message);
        // Compares two truth values, so it works both ways: code -32601 must give the special
        // type, and other codes must not.
        EXPECT_EQ(dynamic_cast<const jx::util::RpcMethodNotFoundException*>(&e) != nullptr, e.code == -32601);
        EXPECT_EQ(dynamic_cast<const jx::util::RpcBadParamsException*>(&e) != nullptr, e.code == -32602);
    } catch (const Exception& e) {
        // Reached for exceptions that are not RpcExceptions. A row with a real code fails here,
        // which catches an RPC error reported as a plain one.
        EXPECT_EQ(row.code, kPlain) << e.message.utf8();
        EXPECT_EQ(e.message.utf8(), row.message);
    }
}

// Shared by the rows whose "error" is not an object, or whose code is missing, a string or a
// fraction.
const char kMalformedError[] = "收到一个 JSON-RPC 异常, 但 'error' 字段结构不正确, 未能读取异常描述";
// Expected for a different id, for the right id sent as a string, and for no id at all.
const char kOtherId[] = "JSON-RPC 响应中的 'id' 与请求的不一致";

// The HtmlPage row fixes the length of the excerpt at 64 characters: 40 ASCII ones and 24 Chinese
// ones, which is 112 bytes in UTF-8. Cutting by bytes would stop earlier and could split a
// character. Shorter text is quoted whole, yet still gets the three dots, as in 'oops...'. The
// NoNetwork row shows that an empty failure reason is replaced by a default text.
INSTANTIATE_TEST_SUITE_P(
    Rows, JsonRpcFailureTest,
    ::testing::Values(
        FailureRow{"MethodNotFound", FailureRow::Rpc, 0,
                   R"({"id": $ID, "error": {"code": -32601, "message": "Method not found"}})", -32601,
                   "Method not found"},
        FailureRow{"BadParams", FailureRow::Rpc, 0,
                   R"({"id": $ID, "error": {"code": -32602, "message": "缺少参数"}})", -32602, "缺少参数"},
        FailureRow{"ServiceCode", FailureRow::Rpc, 0,
                   R"({"id": $ID, "error": {"code": 101, "message": "session expired"}})", 101,
                   "session expired"},
        // An error wins over a result, whatever the id.
        FailureRow{"ErrorWithResult", FailureRow::Rpc, 0,
                   R"({"id": -5, "result": {}, "error": {"code": 7, "message": "m"}})", 7, "m"},
        FailureRow{"ErrorWithoutMessage", FailureRow::Rpc, 0, R"({"id": $ID, "error": {"code": 8}})", 8, ""},
        FailureRow{"ErrorNotAnObject", FailureRow::Rpc, 0, R"({"id": $ID, "error": "boom"})", kPlain,
                   kMalformedError},
        FailureRow{"ErrorWithoutCode", FailureRow::Rpc, 0, R"({"id": $ID, "error": {"message": "m"}})",
                   kPlain, kMalformedError},
        FailureRow{"ErrorCodeText", FailureRow::Rpc, 0, R"({"id": $ID, "error": {"code": "7"}})", kPlain,
                   kMalformedError},
        FailureRow{"ErrorCodeFraction", FailureRow::Rpc, 0, R"({"id": $ID, "error": {"code": 1.5}})", kPlain,
                   kMalformedError},
        FailureRow{"OtherId", FailureRow::Rpc, 0, R"({"id": -5, "result": null})", kPlain, kOtherId},
        FailureRow{"IdAsText", FailureRow::Rpc, 0, R"({"id": "$ID", "result": null})", kPlain, kOtherId},
        FailureRow{"NoId", FailureRow::Rpc, 0, R"({"result": null})", kPlain, kOtherId},
        FailureRow{"NeitherErrorNorResult", FailureRow::Rpc, 0, R"({"id": $ID})", kPlain,
                   "JSON-RPC 收到一个不正确的响应结构, 既没有 'error' 字段也没有 'result' 字段"},
        // Characters, not bytes, are counted.
        FailureRow{
            "HtmlPage", FailureRow::Rpc, 0,
            "<html><head><title>网关错误</title></head><body>"
            "上游服务器没有响应，请稍后再试。这是一段很长的说明文字，用来超过六十四个字符。</body></html>",
            kPlain,
            "响应内容不是有效JSON格式: '<html><head><title>网关错误</title></head><body>"
            "上游服务器没有响应，请稍后再试。这是一段...'"},
        FailureRow{"ShortText", FailureRow::Rpc, 0, "oops", kPlain, "响应内容不是有效JSON格式: 'oops...'"},
        FailureRow{"EmptyBody", FailureRow::Rpc, 0, "", kPlain, "响应内容不是有效JSON格式: '...'"},
        FailureRow{"TopLevelArray", FailureRow::Rpc, 0, "[1]", kPlain, "响应内容不是有效JSON格式: '[1]...'"},
        FailureRow{"NotConnected", FailureRow::Fail, 0, "无法连接", kPlain, "HTTP: 无法连接"},
        FailureRow{"NotResolved", FailureRow::Fail, 0, "无可用解析", kPlain, "HTTP: 无可用解析"},
        FailureRow{"NoNetwork", FailureRow::Fail, 0, "", kPlain, "HTTP: 无法访问网络"},
        FailureRow{"StatusWithReason", FailureRow::Http, 500, "Internal Server Error", kPlain,
                   "HTTP: 500-Internal Server Error"},
        FailureRow{"StatusWithoutReason", FailureRow::Http, 503, "", kPlain, "HTTP: 503"}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

}  // namespace
