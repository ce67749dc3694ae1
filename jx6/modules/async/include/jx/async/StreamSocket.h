#pragma once

#include <functional>

#include "jx/core/Binary.h"

namespace jx::async {

class SocketReactor;

// An asynchronous byte stream on a SocketReactor: a plain TCP connection or a TLS stream over one.
// Every operation completes through its callback, exactly once, on the reactor thread and never inside
// the call (a stream without reactor drops the callback); time-outs are in milliseconds, negative for none.
// At most one receive and one send are pending at a time. Reactor thread only.
class StreamSocket {
  public:
    virtual ~StreamSocket() = default;

    // Up to maxSize bytes; an empty buffer means end of stream, error, time-out or cancellation.
    virtual void recv(int maxSize, const std::function<void(jx::core::Binary&)>& callback, int timeoutMs) = 0;
    // true once every byte has been handed on; false on error, time-out or cancellation.
    virtual void send(const jx::core::Binary& data, const std::function<void(bool)>& callback,
                      int timeoutMs) = 0;
    // Graceful close: pending sends finish first. The callback runs once the stream is closed.
    virtual void shutdown(const std::function<void()>& callback) = 0;
    // Abortive close: pending operations fail. The callback runs once the stream is closed.
    virtual void disconnect(const std::function<void()>& callback) = 0;
    virtual SocketReactor* reactor() const = 0;
    // Nothing pending and no close under way.
    virtual bool idle() const = 0;
    // Only while idle; returns idle().
    virtual bool setReactor(SocketReactor* reactor) = 0;
};

}  // namespace jx::async
