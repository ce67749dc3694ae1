#pragma once

#include "jx/core/String.h"

namespace jx::util {

// The most characters a peer's text takes in a log line; more is cut and ends with "...".
constexpr int kPeerTextLimit = 256;

// A text from a peer (a node's tunnel id, an error text from a node or from the service, a name the
// service sent) made fit for one log line: control characters become "\xNN" (and line separators and
// values that are no character "\u{N}"), so a peer cannot start a line of its own or make the line
// unwritable, and the result is cut to kPeerTextLimit characters, marker included, so a peer cannot
// fill the log. Only the part kept is read. Any thread.
jx::core::String peerText(const jx::core::String& text);

}  // namespace jx::util
