#include "tunnel_launcher/api/ApiClient.h"

#include "jx/core/Exception.h"
#include "jx/core/Timer.h"
#include "jx/util/JsonRpcClient.h"
#include "jx/util/RpcException.h"

using jx::core::Any;
using jx::core::Array;
using jx::core::Dictionary;
using jx::core::String;

namespace tunnel {

namespace {

// Session ids and tokens are no longer accepted by the service.
constexpr int kUnknownSessionCode = 101;
constexpr int kPingTimeoutMs = 7000;
constexpr int kAccountTimeoutMs = 15000;

}  // namespace

ApiClient::ApiClient(jx::util::IHttpAccess* access, const jx::net::URL& apiUrl, const String& sessionId)
    : m_web(access), m_url(apiUrl), m_sessionId(sessionId) {}

bool ApiClient::call(const String& path, const String& method, const Dictionary<Any>& params,
                     Dictionary<Any>* result, int timeoutMs) {
    // Cleared first, so that errorCode() and errorText() describe the latest call and not an
    // earlier one.
    m_errorCode = 0;
    m_errorText = String();
    // Set on every call because m_web is reused: a ping's 7000 ms must not stay in force for an
    // account call that is allowed 15000 ms.
    m_web.setRequestTimeout(timeoutMs);
    m_web.setOverallTimeout(timeoutMs);

    // A copy, so that paths do not pile up: with a base path of "/api", "/util" gives "/api/util"
    // and the next call starts from "/api" again.
    jx::net::URL url = m_url;
    url.setPath(url.path() + path);

    Any answer;
    try {
        jx::util::JsonRpcClient rpc(&m_web, url);
        answer = rpc.call(method, params);
    } catch (const jx::util::RpcException& e) {
        // Forgets the rejected id so that it is not sent again; sessionId() then stays empty until
        // a login succeeds.
        if (e.code == kUnknownSessionCode)
            m_sessionId = String();
        m_errorCode = e.code;
        m_errorText = e.message;
        return false;
    } catch (const jx::core::Exception& e) {
        m_errorCode = -1;
        m_errorText = e.message;
        return false;
    }

    if (answer.isEmpty()) {
        if (result)
            result->clear();
        return true;
    }
    if (const auto* object = answer.get<Dictionary<Any>>()) {
        if (result)
            *result = *object;
        return true;
    }
    m_errorCode = -1;
    m_errorText = "Bad rpc return: not dic or null";
    return false;
}

int ApiClient::ping() {
    const uint32_t start = jx::core::Timer::now();
    if (!call("/util", "ping", Dictionary<Any>(), nullptr, kPingTimeoutMs))
        return -1;
    // Unsigned subtraction survives a wrap of the 32-bit clock: from 4294967290 to 10 it gives 16.
    return static_cast<int>(jx::core::Timer::now() - start);
}

bool ApiClient::clientCreate(const String& accessKey, const String& clientVersion,
                             const Dictionary<String>& marks, String* token) {
    Dictionary<Any> markValues;
    for (const auto& mark : marks)
        markValues.set(mark.first, Any(mark.second));
    Dictionary<Any> params;
    params.set("access_key", Any(accessKey));
    params.set("marks", Any(std::move(markValues)));
    params.set("version", Any(clientVersion));

    Dictionary<Any> result;
    if (!call("/account", "client.create", params, &result, kAccountTimeoutMs))
        return false;
    if (token)
        *token = result["token"].toString();
    return true;
}

bool ApiClient::clientLogin(const String& token, const String& clientVersion) {
    Dictionary<Any> params;
    params.set("token", Any(token));
    params.set("version", Any(clientVersion));
    Dictionary<Any> result;
    if (!call("/account", "client.login", params, &result, kAccountTimeoutMs))
        return false;
    m_sessionId = result["session_id"].toString();
    return true;
}

bool ApiClient::clientGet(Dictionary<Any>* result) {
    Dictionary<Any> params;
    params.set("session_id", Any(m_sessionId));
    Dictionary<Any> scratch;
    if (!call("/account", "client.get", params, &scratch, kAccountTimeoutMs))
        return false;
    if (result)
        *result = scratch;
    return true;
}

bool ApiClient::targetList(Array<Any>* items) {
    Dictionary<Any> params;
    params.set("session_id", Any(m_sessionId));
    Dictionary<Any> result;
    if (!call("/app", "target.list", params, &result, kAccountTimeoutMs))
        return false;
    // An items value that is not an array counts as a failure; an empty array is a success with no
    // targets.
    const auto* list = result["items"].get<Array<Any>>();
    if (!list)
        return false;
    if (items)
        *items = *list;
    return true;
}

}  // namespace tunnel
