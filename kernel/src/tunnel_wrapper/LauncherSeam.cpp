/*
 * Holds one process-wide launcher factory behind a mutex and creates launchers through it.
 */
#include "LauncherSeam.h"

#include <mutex>

namespace tunnel {

namespace {

std::mutex g_factoryMutex;
LauncherFactory g_factory;  // empty: the tunnel launcher

}  // namespace

void setLauncherFactory(LauncherFactory factory) {
    std::lock_guard<std::mutex> guard(g_factoryMutex);
    g_factory = std::move(factory);
}

std::unique_ptr<ILauncher> createLauncher(const LauncherArgs& args) {
    LauncherFactory factory;
    {
        std::lock_guard<std::mutex> guard(g_factoryMutex);
        // Copied under the lock but called outside it, so a slow launcher constructor does not
        // block setLauncherFactory().
        factory = g_factory;
    }
    if (factory)
        return factory(args);
    return createTunnelLauncher(args);
}

}  // namespace tunnel
