/*
 * Turns the build setting PROTECT_RECEIVE_WINDOW into a linkable constant and stops the build when
 * it is missing or outside 16384 to 67108864.
 */
#include "forward/ReceiveWindow.h"

#ifndef PROTECT_RECEIVE_WINDOW
#error "PROTECT_RECEIVE_WINDOW is set by the build"
#endif

namespace tunnel {

const int kReceiveWindow = PROTECT_RECEIVE_WINDOW;

static_assert(PROTECT_RECEIVE_WINDOW >= 16384 && PROTECT_RECEIVE_WINDOW <= 67108864,
              "the receive window is checked when the build is configured");

}  // namespace tunnel
