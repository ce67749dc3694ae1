#pragma once

#include <cstdint>

namespace tunnel {

// The application's end of one forwarded channel, as the tunnel core sees it: the socket glue of a TCP
// connection or of a UDP endpoint implements it. The core calls it from its entry points only. A port may
// call the core back from these calls: applicationWrote from write() (a datagram the socket cannot queue),
// applicationData from allowRead(), and channelClosed from end() or abort(), which the core takes once the
// packet being delivered is done with.
class IChannelPort {
  public:
    // Data from the node for the application, deciphered and within the channel's window.
    virtual void write(const uint8_t* data, int length) = 0;
    // The socket may read this many bytes more (TCP: a step of the credit reserved in the tunnel;
    // UDP: bytes of datagrams).
    virtual void allowRead(int64_t bytes) = 0;
    // TCP: the socket's allowance is lowered by up to bytes of what it has not read yet, so room another
    // channel needs is not held by a socket with nothing to read. Returns how much was taken back (0: the
    // port cannot, and keeps it).
    virtual int64_t withdrawRead(int64_t /*bytes*/) { return 0; }
    // The node closed the channel: finish after what is queued for the application.
    virtual void end() = 0;
    // The node refused the open, sent what does not decipher or broke the window, or the tunnel was
    // reset: close the application's side abortively. The core has forgotten the channel.
    virtual void abort() = 0;
    // Bytes written that the application has not read yet, as far as the system tells (0: unknown).
    virtual int64_t unread() const { return 0; }
    virtual ~IChannelPort() = default;
};

}  // namespace tunnel
