#pragma once

#include <functional>

#include "jx/async/Reactor.h"

namespace jx::async {

// The reactor of the HTTP side: adds waits for descriptor readiness, found with one poll() per
// iteration. Owns its wait table and poll array; the descriptors are borrowed, and their owners
// forget() them before closing them. Reactor thread only, like Reactor.
//
// Wait time-outs are found by a check that runs every checkIntervalMs (on a fixed grid), so a wait
// ends with false up to one interval after its deadline.
class SocketReactor : public Reactor {
  public:
    // A negative interval is taken as 0: then the check runs on every iteration, and a poll without
    // bound from the caller still ends at the earliest wait deadline.
    explicit SocketReactor(int checkIntervalMs);
    ~SocketReactor() override;

    // callback(true) once the descriptor is ready, callback(false) on time-out (timeoutMs; negative:
    // none), cancellation or refusal (a time-out of 0, fd -1, a full table, the slot already held: the
    // waiter already there keeps it). An empty callback is ignored.
    void waitRead(int fd, std::function<void(bool)> callback, int timeoutMs);
    void waitWrite(int fd, std::function<void(bool)> callback, int timeoutMs);
    void waitExcept(int fd, std::function<void(bool)> callback, int timeoutMs);
    // The waiter gets false at the next drain of the completion queue.
    void cancelRead(int fd);
    void cancelWrite(int fd);
    void cancelExcept(int fd);
    // True when the slot holds no waiter.
    bool canWaitRead(int fd) const;
    bool canWaitWrite(int fd) const;
    bool canWaitExcept(int fd) const;
    // Drops every waiter of the descriptor without calling it. Owners call it when nothing of theirs
    // is pending, just before closing the descriptor.
    void forget(int fd);

  protected:
    struct Impl;

    // Polls the waited descriptors and completes the ready ones with true.
    void _wait(int ms) override;
    int _nextTick() override;
    // The wait time-out check, when the check timer has expired.
    void _tick() override;

  private:
    Impl& _self();
    const Impl& _self() const;
};

}  // namespace jx::async
