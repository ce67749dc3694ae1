#pragma once

#include "tunnel_client/forward/ForwardList.h"
#include "tunnel_client/forward/TcpForward.h"

namespace tunnel {

// The TCP forwards of one tunnel, one per local port, all listening on the client address. add() gives
// null when this manager already forwards the port or listening fails; closeAll() closes every forwarded
// connection while the forwards keep listening. Selector thread only.
class TcpForwardManager : public ForwardList<TcpForward> {
  public:
    using ForwardList<TcpForward>::ForwardList;
    virtual ~TcpForwardManager() = default;
};

}  // namespace tunnel
