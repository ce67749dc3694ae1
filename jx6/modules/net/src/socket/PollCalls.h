#pragma once

#include <poll.h>

#include <cerrno>

// Helpers the module's sockets, channels and selector share; not part of the public headers.
namespace jx::net::detail {

// Bits that wake a poll for reading, writing or urgent data. Errors and hang-ups count as readable
// (and errors as writable) so that the next call reports them.
constexpr short kPollReadBits = POLLIN | POLLRDNORM | POLLRDBAND | POLLERR | POLLHUP;
constexpr short kPollWriteBits = POLLOUT | POLLWRBAND | POLLERR;
constexpr short kPollExceptBits = POLLPRI;

inline short toPollBits(bool read, bool write, bool except) {
    short bits = 0;
    if (read)
        bits |= kPollReadBits;
    if (write)
        bits |= kPollWriteBits;
    if (except)
        bits |= kPollExceptBits;
    return bits;
}

// A non-blocking call that found nothing to do: try again on a later cycle.
inline bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace jx::net::detail
