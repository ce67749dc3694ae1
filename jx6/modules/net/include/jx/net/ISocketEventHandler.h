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
    // Milliseconds until the handler's next timer falls due (0: due now), or -1 when none runs. Asked in
    // every cycle with getEvents(); the selector wakes for the earliest answer and then ticks the
    // handlers that are due, so a handler without timers is never woken for nothing.
    virtual int nextDeadline() { return -1; }
    virtual ~ISocketEventHandler() = default;
};

}  // namespace jx::net
