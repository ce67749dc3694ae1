#pragma once

namespace jx::net {

// Event bits exchanged between the selector and its handlers.
enum SocketEvent { EVENT_READ = 1, EVENT_WRITE = 2, EVENT_EXCEPT = 4 };

// A party of the SocketEventSelector: one per registered descriptor. Called on the selector's thread.
class ISocketEventHandler {
  public:
    // The event bits to poll for in the coming cycle; 0 leaves the descriptor out of this cycle.
    virtual int getEvents() = 0;
    // The bits that occurred; 0 is a tick. The handler may add or remove handlers, itself included.
    virtual void onEvents(int events) = 0;
    virtual ~ISocketEventHandler() = default;
};

}  // namespace jx::net
