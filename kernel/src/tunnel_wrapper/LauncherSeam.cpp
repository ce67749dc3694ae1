#include "LauncherSeam.h"

#include <mutex>

namespace tunnel {

namespace {

// Stands in until this build has a launcher: no clients, so every start fails with this text.
class UnavailableLauncher : public ILauncher {
  public:
    bool hasClients() const override { return false; }
    void tick() override {}
    LauncherStatus status() const override { return {}; }
    jx::core::String errorText() const override {
        return "[Wrapper] Tunnel launcher is not available in this build";
    }
};

std::mutex g_factoryMutex;
LauncherFactory g_factory;  // empty: the built-in one

}  // namespace

void setLauncherFactory(LauncherFactory factory) {
    std::lock_guard<std::mutex> guard(g_factoryMutex);
    g_factory = std::move(factory);
}

std::unique_ptr<ILauncher> createLauncher(const LauncherArgs& args) {
    LauncherFactory factory;
    {
        std::lock_guard<std::mutex> guard(g_factoryMutex);
        factory = g_factory;
    }
    if (factory)
        return factory(args);
    return std::make_unique<UnavailableLauncher>();
}

}  // namespace tunnel
