/*
 * Ends one counted operation, asserting first that one is still open.
 */
#include "reactor/internal/Flight.h"

#include "jx/core/Assert.h"

namespace jx::async::detail {

void Flight::done() {
    JX_ASSERT(m_pending > 0, "jx6/modules/async/src/reactor/internal/Flight");
    --m_pending;
}

}  // namespace jx::async::detail
