#pragma once

#include <functional>

namespace jx::async {

// Runs tasks away from the caller's thread. Tasks must not call a reactor: results go back to the
// reactor thread through state that thread polls.
class IExecutor {
  public:
    virtual ~IExecutor() = default;
    // Any thread; an empty task is ignored.
    virtual void post(const std::function<void()>& task) = 0;
};

}  // namespace jx::async
