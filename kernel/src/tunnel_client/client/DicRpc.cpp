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
    m_previous = std::move(m_channel->onDictionary);
    m_channel->onDictionary = [this](Dictionary<Binary>& dictionary) { _onDictionary(dictionary); };
}

DicRpc::~DicRpc() {
    m_channel->onDictionary = std::move(m_previous);
}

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

void DicRpc::_onDictionary(Dictionary<Binary>& dictionary) {
    // get() reads a missing key as empty without adding it: what is not ours is passed on unchanged.
    if (!m_busy || jx::core::fromUtf8(dictionary.get("@")) != "return") {
        if (m_previous)
            m_previous(dictionary);
        return;
    }
    m_busy = false;
    // Taken out first: the callback may start the next call.
    ResultCallback onResult = std::move(m_onResult);
    ErrorCallback onError = std::move(m_onError);
    m_onResult = nullptr;
    m_onError = nullptr;
    if (!dictionary.contains("error_code")) {
        if (onResult)
            onResult(dictionary);
        return;
    }
    Error error;
    error.code = jx::core::Int32::parse(jx::core::fromUtf8(dictionary.get("error_code")));
    error.message = jx::core::fromUtf8(dictionary.get("error_msg"));
    if (onError)
        onError(error);
}

}  // namespace tunnel
