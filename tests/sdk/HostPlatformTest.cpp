// The session uses the host platform it is given: a port's directories hold its files, its network
// monitor and lifecycle source run from a start to the stop, and their notices reach the session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "NetworkNamespace.h"
#include "SdkTestSupport.h"
#include "platform/IDirectories.h"
#include "platform/ILifecycleSource.h"
#include "platform/INetworkMonitor.h"
#include "platform/IPlatform.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "protect.h"
#include "service/ProtectLifecycle.h"

namespace {

using jx::core::String;
using tunnel::ProtectLifecycle;
using namespace tunnel::platform;

// What the fakes were asked to do, kept by the test: the platform is destroyed when the next is installed.
struct Seen {
    std::atomic<int> monitorsRunning{0};
    std::atomic<int> sourcesRunning{0};
    std::function<void()> onChange;        // the last monitor's
    NotificationCenter* center = nullptr;  // the last source's
};

class FakeDirectories : public IDirectories {
  public:
    explicit FakeDirectories(const std::string& root) : m_root(root.c_str()) {}
    String documentsDirectory() const override { return m_root + "/documents/"; }
    String temporaryDirectory() const override { return m_root + "/caches"; }

  private:
    String m_root;
};

class FakeMonitor : public INetworkMonitor {
  public:
    explicit FakeMonitor(Seen* seen) : m_seen(seen) {}
    ~FakeMonitor() override { stop(); }
    bool start() override {
        if (!m_running)
            ++m_seen->monitorsRunning;
        m_running = true;
        return true;
    }
    void stop() override {
        if (m_running)
            --m_seen->monitorsRunning;
        m_running = false;
    }
    bool isRunning() const override { return m_running; }

  private:
    Seen* m_seen;  // not owned
    bool m_running = false;
};

class FakeLifecycleSource : public ILifecycleSource {
  public:
    explicit FakeLifecycleSource(Seen* seen) : m_seen(seen) {}
    ~FakeLifecycleSource() override { stop(); }
    bool start(NotificationCenter* center) override {
        m_seen->center = center;
        ++m_seen->sourcesRunning;
        m_running = true;
        return true;
    }
    void stop() override {
        if (m_running)
            --m_seen->sourcesRunning;
        m_running = false;
    }

  private:
    Seen* m_seen;  // not owned
    bool m_running = false;
};

class FakePlatform : public IPlatform {
  public:
    FakePlatform(const std::string& root, Seen* seen) : m_directories(root), m_seen(seen) {}
    const IDirectories& directories() const override { return m_directories; }
    std::unique_ptr<INetworkMonitor> makeNetworkMonitor(std::function<void()> onChange) override {
        m_seen->onChange = std::move(onChange);
        return std::make_unique<FakeMonitor>(m_seen);
    }
    std::unique_ptr<ILifecycleSource> makeLifecycleSource() override {
        return std::make_unique<FakeLifecycleSource>(m_seen);
    }
    jx::core::RandomSource randomSource() const override { return nullptr; }

  private:
    FakeDirectories m_directories;
    Seen* m_seen;  // not owned
};

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class HostPlatformTest : public sdktest::ExportedFunctionsTest {
  protected:
    void SetUp() override {
        ExportedFunctionsTest::SetUp();
        installHostPlatform(std::make_unique<FakePlatform>(m_root.path(), &m_seen));
    }
    void TearDown() override {
        ExportedFunctionsTest::TearDown();
        installHostPlatform(nullptr);
    }

    sdktest::TempDir m_root;  // the fake platform's, apart from the one the environment names
    Seen m_seen;
    sdktest::ScriptedFactory m_factory{&m_script};
};

TEST_F(HostPlatformTest, TheSessionRunsOnThePlatformItIsGiven) {
    ASSERT_EQ(PROTECT_OK, protect_start(R"({"access_key":"k","log_enabled":true,"fast_tick_enabled":true})"))
        << protect_error();
    EXPECT_TRUE(isDirectory(m_root.path() + "/documents/Protect/storage"));
    EXPECT_TRUE(isDirectory(m_root.path() + "/caches/.debug"));
    EXPECT_FALSE(isDirectory(m_dir.path() + "/Protect"));
    EXPECT_EQ(m_seen.monitorsRunning.load(), 1);
    EXPECT_EQ(m_seen.sourcesRunning.load(), 1);

    ASSERT_TRUE(m_seen.onChange);
    m_seen.onChange();
    ProtectLifecycle::queue().runSync([] {});
    EXPECT_TRUE(sdktest::waitFor([&] { return m_script.networkChanges.load() == 1; }, 5000));
    ASSERT_EQ(m_seen.center, &NotificationCenter::defaultCenter());
    const int launchers = m_script.created.load();
    m_seen.center->post(kWillEnterForegroundNotification);  // the rebuild makes a new launcher
    EXPECT_EQ(m_script.created.load(), launchers + 1);

    EXPECT_EQ(0, protect_stop());
    EXPECT_EQ(m_seen.monitorsRunning.load(), 0);
    EXPECT_EQ(m_seen.sourcesRunning.load(), 0);
}

}  // namespace
