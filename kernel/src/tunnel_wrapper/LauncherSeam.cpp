#include "tunnel_wrapper/LauncherSeam.h"

#include <mutex>

#include "jx/core/Assert.h"

namespace tunnel {

namespace {

std::mutex g_factoryMutex;
LauncherFactory g_default;
LauncherFactory g_override;  // empty: the default

}  // namespace

void setDefaultLauncherFactory(LauncherFactory factory) {
    std::lock_guard<std::mutex> guard(g_factoryMutex);
    g_default = std::move(factory);
}

void setLauncherFactory(LauncherFactory factory) {
    std::lock_guard<std::mutex> guard(g_factoryMutex);
    g_override = std::move(factory);
}

std::unique_ptr<ILauncher> createLauncher(const LauncherArgs& args) {
    LauncherFactory factory;
    {
        std::lock_guard<std::mutex> guard(g_factoryMutex);
        factory = g_override ? g_override : g_default;
    }
    const bool installed = static_cast<bool>(factory);
    JX_ASSERT(installed, "kernel/src/tunnel_wrapper/LauncherSeam");
    return factory(args);
}

}  // namespace tunnel
