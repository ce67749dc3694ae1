#pragma once

#include <functional>

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "tunnel_client/client/Error.h"

namespace tunnel {

class ProtocolChannel;

// Request/response calls over a control channel, one at a time. A request is the parameters plus
// "@" = "call" and "method"; the answer is the next dictionary with "@" = "return", an error when it
// carries "error_code" (with "error_msg"). There are no call ids and no time limit here: the channel's
// idle limit ends a call that is never answered, and the owner then destroys the client (callbacks are
// dropped without being called). The channel's owner hands it every dictionary (receive) and keeps
// what is no answer. Selector thread only.
class DicRpc {
  public:
    using ResultCallback = std::function<void(const jx::core::Dictionary<jx::core::Binary>&)>;
    using ErrorCallback = std::function<void(const Error&)>;

    // The channel is borrowed and outlives the DicRpc.
    explicit DicRpc(ProtocolChannel* channel);
    ~DicRpc();
    DicRpc(const DicRpc&) = delete;
    DicRpc& operator=(const DicRpc&) = delete;

    // Throws jx::core::Exception("Rpc busy") while a call is pending (a caller's programming error).
    // The callback is taken out before it runs, so it may start the next call.
    void call(const jx::core::String& method, const jx::core::Dictionary<jx::core::Binary>& params,
              ResultCallback onResult, ErrorCallback onError);
    bool isBusy() const { return m_busy; }

    // A dictionary from the node: true when it answered the pending call (whose callback has run),
    // false when it is none of ours (no "@" = "return", or no call pending) and was left unchanged.
    bool receive(const jx::core::Dictionary<jx::core::Binary>& dictionary);

  private:
    ProtocolChannel* m_channel;  // not owned
    ResultCallback m_onResult;
    ErrorCallback m_onError;
    bool m_busy = false;
};

}  // namespace tunnel
