#pragma once

namespace tunnel {

// The first window a forwarded TCP or UDP channel grants the node at its start (PROTECT_RECEIVE_WINDOW
// at build time, 131072 by default). Later grants return what was written to the application, so the
// node never has more than this in flight on one channel, and the client never holds more than this of
// the node's data waiting for the application.
extern const int kReceiveWindow;

}  // namespace tunnel
