#pragma once

namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

// What the SDK's services need from the session object.
class IContext {
  public:
    // The thread-safe recorder the services write to; owned by the context.
    virtual jx::util::ILogRecorder* logRecorder() = 0;
    virtual ~IContext() = default;
};

}  // namespace tunnel
