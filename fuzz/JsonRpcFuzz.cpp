// The API service's JSON-RPC answers: HTTP status and body of fuzzed bytes, in which "$ID" stands for
// the id of the request answered, so that well-formed answers are reached too. The JSON-RPC client
// fails only with the core's exceptions, and the API client on top of it never throws.

#include <string>

#include "FuzzSupport.h"
#include "ScriptedHttpAccess.h"
#include "jx/core/Json.h"
#include "jx/util/JsonRpcClient.h"
#include "tunnel_launcher/api/ApiClient.h"

namespace {

using jx::core::Any;
using jx::core::Dictionary;
using jx::core::String;

std::string requestId(const jx::net::HttpRequest& request) {
    Dictionary<Any> body;
    FUZZ_CHECK(jx::core::fromJson(jx::core::fromUtf8(request.body), body));
    return body["id"].toString().utf8();
}

bool answer(FuzzedDataProvider& in, const jx::net::HttpRequest& request, jx::net::HttpResponse& response) {
    static const int kStatuses[] = {200, 200, 200, 404, 500, -1};
    response.version = "HTTP/1.1";
    response.status = in.PickValueInArray(kStatuses);
    response.reason = in.ConsumeBool() ? String() : String("Reason");
    std::string body = in.ConsumeRandomLengthString(2048);
    const std::string id = requestId(request);
    for (size_t at = body.find("$ID"); at != std::string::npos; at = body.find("$ID", at + id.size()))
        body.replace(at, 3, id);
    response.body = jx::core::Binary(body);
    return response.status >= 0;
}

void callThroughApiClient(FuzzedDataProvider& in, jx::util::IHttpAccess* access) {
    tunnel::ApiClient api(access, jx::net::URL("https://api.example.com/v1"), "session");
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            api.ping();
            break;
        case 1: {
            String token;
            api.clientCreate("key", "1.0", {{"os", "linux"}}, &token);
            break;
        }
        case 2:
            api.clientLogin("token", "1.0");
            break;
        case 3: {
            Dictionary<Any> result;
            api.clientGet(&result);
            break;
        }
        default: {
            jx::core::Array<Any> items;
            api.targetList(&items);
            break;
        }
    }
    FUZZ_CHECK(api.errorCode() != 0 || api.errorText().isEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::ScriptedHttpAccess access(
        [&in](const jx::net::HttpRequest& request, jx::net::HttpResponse& response) {
            return answer(in, request, response);
        });
    if (in.ConsumeBool()) {
        callThroughApiClient(in, &access);
        return 0;
    }
    jx::util::WebClient web(&access);
    jx::util::JsonRpcClient rpc(&web, jx::net::URL("https://api.example.com/v1/app"));
    try {
        Dictionary<Any> params;
        params.set("session_id", Any("s"));
        rpc.call("target.list", params);
    } catch (const jx::core::Exception&) {
        // Every failure of a call is one of these.
    }
    return 0;
}
