#include "jx/util/JsonRpcClient.h"

#include <climits>

#include "jx/core/Json.h"
#include "jx/core/Number.h"
#include "jx/core/Sequence.h"

using jx::core::Any;
using jx::core::Dictionary;
using jx::core::Exception;
using jx::core::String;

namespace jx::util {

namespace {

// How much of an answer that is not JSON goes into the error text.
constexpr int kQuotedLength = 64;

// Any integral value that fits an int; false for other types (a JSON number with a point included).
bool readInt(const Any& value, int& out) {
    long long v;
    if (const auto* p = value.get<signed char>())
        v = *p;
    else if (const auto* p = value.get<short>())
        v = *p;
    else if (const auto* p = value.get<int>())
        v = *p;
    else if (const auto* p = value.get<long long>())
        v = *p;
    else
        return false;
    if (v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

Exception httpFailure(const jx::net::HttpResponse& response) {
    String text("HTTP: ");
    if (response.status < 0)
        text += response.reason.isEmpty() ? String("无法访问网络") : response.reason;
    else if (response.reason.isEmpty())
        text += jx::core::Int32::format(response.status);
    else
        text += jx::core::Int32::format(response.status) + "-" + response.reason;
    return Exception(text);
}

[[noreturn]] void throwError(const Any& error) {
    const auto* members = error.get<Dictionary<Any>>();
    int code = 0;
    if (!members || !readInt((*members)["code"], code))
        throw Exception("收到一个 JSON-RPC 异常, 但 'error' 字段结构不正确, 未能读取异常描述");
    const String message = (*members)["message"].toString();
    switch (code) {
        case -32602:
            throw RpcBadParamsException(message);
        case -32601:
            throw RpcMethodNotFoundException(message);
        default:
            throw RpcException(code, message);
    }
}

}  // namespace

Any JsonRpcClient::call(const String& method, const Dictionary<Any>& params) {
    const int id = jx::core::nextSequence();
    Dictionary<Any> envelope;
    envelope.set("jsonrpc", Any("2.0"));
    envelope.set("id", Any(id));
    envelope.set("method", Any(method));
    envelope.set("params", Any(params));

    String json;
    if (!jx::core::toJson(envelope, json, true))
        throw Exception("未能将请求内容转换为JSON格式");

    if (!m_web->request("POST", m_url, Dictionary<String>(),
                        HttpContent("application/json", jx::core::toUtf8(json)), true))
        throw httpFailure(m_web->lastResponse());

    const String text = jx::core::fromUtf8(m_web->lastResponse().body);
    Dictionary<Any> answer;
    if (!jx::core::fromJson(text, answer))
        throw Exception(String("响应内容不是有效JSON格式: '") + text.left(kQuotedLength) + "...'");

    // An error answer is an error even when it also carries a result; its id is not compared. A null
    // "error" beside a result is how older servers say "no error".
    if (!answer["error"].isEmpty())
        throwError(answer["error"]);
    if (!answer.contains("result"))
        throw Exception("JSON-RPC 收到一个不正确的响应结构, 既没有 'error' 字段也没有 'result' 字段");
    int answerId = 0;
    if (!readInt(answer["id"], answerId) || answerId != id)
        throw Exception("JSON-RPC 响应中的 'id' 与请求的不一致");
    return answer["result"];
}

}  // namespace jx::util
