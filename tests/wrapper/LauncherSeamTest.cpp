#include <gtest/gtest.h>

#include <memory>

#include "tunnel_wrapper/LauncherSeam.h"

namespace {

// Names which factory made it.
class NamedLauncher : public tunnel::ILauncher {
  public:
    explicit NamedLauncher(const char* name) : m_name(name) {}
    bool hasClients() const override { return false; }
    void tick() override {}
    tunnel::LauncherStatus status() const override { return {}; }
    jx::core::String errorText() const override { return m_name; }

  private:
    const char* m_name;
};

tunnel::LauncherFactory named(const char* name) {
    return [name](const tunnel::LauncherArgs&) { return std::make_unique<NamedLauncher>(name); };
}

TEST(LauncherSeamTest, AnOverrideWinsOverTheDefaultUntilItIsEmptied) {
    const tunnel::LauncherArgs args;
    tunnel::setDefaultLauncherFactory(named("default"));
    EXPECT_EQ(jx::core::String("default"), tunnel::createLauncher(args)->errorText());
    tunnel::setLauncherFactory(named("override"));
    EXPECT_EQ(jx::core::String("override"), tunnel::createLauncher(args)->errorText());
    tunnel::setLauncherFactory({});
    EXPECT_EQ(jx::core::String("default"), tunnel::createLauncher(args)->errorText());
    tunnel::setDefaultLauncherFactory({});
}

}  // namespace
