#pragma once

namespace tunnel {

// Follows the host application into the background and back. Until the lifecycle reactions exist
// install and uninstall only keep the flag; both are called under the SDK lock.
class ProtectLifecycle {
  public:
    static ProtectLifecycle& shared();

    // Installing twice registers once.
    void install();
    void uninstall();
    bool installed() const { return m_installed; }

  private:
    ProtectLifecycle() = default;

    bool m_installed = false;  // only touched under the SDK lock
};

}  // namespace tunnel
