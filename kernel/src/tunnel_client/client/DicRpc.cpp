#include "tunnel_client/client/DicRpc.h"

#include "jx/core/Assert.h"
#include "jx/core/Exception.h"
#include "jx/core/Number.h"
#include "tunnel_client/client/ProtocolChannel.h"

namespace tunnel {

using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::String;

DicRpc::DicRpc(ProtocolChannel* channel) : m_channel(channel) {
    JX_ASSERT(m_channel, "kernel/src/tunnel_client/client/DicRpc");
}

DicRpc::~DicRpc() = default;

void DicRpc::call(const String& method, const Dictionary<Binary>& params, ResultCallback onResult,
                  ErrorCallback onError) {
    if (m_busy)
        throw jx::core::Exception("Rpc busy");
    m_onResult = std::move(onResult);
    m_onError = std::move(onError);
    Dictionary<Binary> request = params;
    request.set("@", Binary("call"));
    request.set("method", jx::core::toUtf8(method));
    // A dead connection shows up as a closed or timed-out channel, not here.
    m_channel->sendDictionary(request);
    m_busy = true;
}

bool DicRpc::receive(const Dictionary<Binary>& dictionary) {
    if (!m_busy || jx::core::fromUtf8(dictionary.get("@")) != "return")
        return false;
    m_busy = false;
    // Taken out first: the callback may start the next call.
    ResultCallback onResult = std::move(m_onResult);
    ErrorCallback onError = std::move(m_onError);
    m_onResult = nullptr;
    m_onError = nullptr;
    if (!dictionary.contains("error_code")) {
        if (onResult)
            onResult(dictionary);
        return true;
    }
    Error error;
    error.code = jx::core::Int32::parse(jx::core::fromUtf8(dictionary.get("error_code")));
    error.message = jx::core::fromUtf8(dictionary.get("error_msg"));
    if (onError)
        onError(error);
    return true;
}

}  // namespace tunnel
