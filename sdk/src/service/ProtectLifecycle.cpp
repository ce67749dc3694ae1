#include "ProtectLifecycle.h"

namespace tunnel {

ProtectLifecycle& ProtectLifecycle::shared() {
    static ProtectLifecycle instance;
    return instance;
}

void ProtectLifecycle::install() {
    if (m_installed)
        return;
    m_installed = true;
}

void ProtectLifecycle::uninstall() {
    if (!m_installed)
        return;
    m_installed = false;
}

}  // namespace tunnel
