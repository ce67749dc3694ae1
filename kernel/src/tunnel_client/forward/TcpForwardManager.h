#pragma once

#include "tunnel_client/forward/ForwardList.h"
#include "tunnel_client/forward/TcpForward.h"
#include "tunnel_client/forward/TcpForwardDataChannel.h"  // the table delivers to its channels

namespace tunnel {

// The TCP forwards of one tunnel, one per local port, all listening on the client address, and the table
// of their channels. add() gives null when this manager already forwards the port or listening fails;
// deliver() hands a kind-2 packet to the one channel with its id; closeAll() closes every forwarded
// connection abortively while the forwards keep listening.
// Selector thread only.
class TcpForwardManager : public ForwardList<TcpForward> {
  public:
    using ForwardList<TcpForward>::ForwardList;
    virtual ~TcpForwardManager() = default;
};

}  // namespace tunnel
