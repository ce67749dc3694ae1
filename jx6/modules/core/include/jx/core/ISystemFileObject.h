#pragma once

namespace jx::core {

// An open file object of the operating system.
class ISystemFileObject {
  public:
    // The native descriptor; -1 when closed.
    virtual int handle() const = 0;
    virtual ~ISystemFileObject() = default;
};

}  // namespace jx::core
