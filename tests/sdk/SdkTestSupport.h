#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jx/core/String.h"
#include "jx/core/Timer.h"
#include "jx/net/DeferredCall.h"
#include "jx/util/ILogRecorder.h"
#include "protect.h"
#include "tunnel_wrapper/LauncherSeam.h"

namespace sdktest {

// A fresh directory below the build's temporary area, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = ::testing::TempDir() + "sdk-XXXXXX";
        m_path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }
    jx::core::String str() const { return jx::core::String(m_path.c_str()); }

  private:
    std::string m_path;
};

// Keeps every line; any thread.
class RecordingLog : public jx::util::ILogRecorder {
  public:
    void info(const jx::core::String& line) override { add(line); }
    void warn(const jx::core::String& line) override { add(line); }
    void error(const jx::core::String& line) override { add(line); }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    bool contains(const std::string& text) const {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

  private:
    void add(const jx::core::String& line) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(line.utf8());
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// What a stand-in launcher does; shared with the test, which reads what happened. The fields a launcher
// writes that are not atomic are written while the test waits in the wrapper's constructor or
// destructor, and read by the test after that returned.
struct LauncherScript {
    int clients = 1;
    int readyAfterTicks = 0;   // clients become ready one by one from this tick on; < 0: never
    int readyLimit = 1 << 30;  // at most this many clients get ready
    jx::core::String errorText;
    uint32_t clockPerTick = 0;  // moves the test clock, so the start-up waits pass without sleeping
    int nextDeadlineMs = 100;   // what the launcher answers; negative: it has no timed work
    // What the launcher saw and did.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> ticks{0};
    std::atomic<int> networkChanges{0};
    // The first tick came before the worker's selector ran a cycle (the clients' first selections start
    // at once).
    std::atomic<bool> tickedBeforeFirstCycle{false};
    std::thread::id createdOn;
    std::thread::id destroyedOn;
    tunnel::LauncherArgs args;
};

class StandInLauncher : public tunnel::ILauncher {
  public:
    StandInLauncher(LauncherScript* script, jx::util::ILogRecorder* recorder,
                    jx::net::SocketEventSelector* selector)
        : m_script(script), m_recorder(recorder) {
        m_script->createdOn = std::this_thread::get_id();
        ++m_script->created;
        if (selector) {
            m_cycled = std::make_unique<jx::net::DeferredCall>(selector);
            m_cycled->post([] {});  // runs in the selector's first cycle
        }
    }
    ~StandInLauncher() override {
        m_script->destroyedOn = std::this_thread::get_id();
        ++m_script->destroyed;
        if (m_recorder)
            m_recorder->info("[Launcher] All Clients Removed.");
    }
    bool hasClients() const override { return m_script->clients > 0; }
    void tick() override {
        ++m_ticks;
        ++m_script->ticks;
        if (m_ticks == 1 && m_cycled && m_cycled->isPending())
            m_script->tickedBeforeFirstCycle = true;
        if (m_script->clockPerTick)
            jx::core::Timer::advanceTestClock(m_script->clockPerTick);
    }
    int nextDeadline() const override { return m_script->nextDeadlineMs; }
    void networkChanged() override { ++m_script->networkChanges; }
    tunnel::LauncherStatus status() const override {
        tunnel::LauncherStatus status;
        status.clientCount = m_script->clients;
        if (m_script->readyAfterTicks >= 0 && m_ticks >= m_script->readyAfterTicks) {
            status.readyCount =
                std::min({m_script->clients, m_ticks - m_script->readyAfterTicks + 1, m_script->readyLimit});
        }
        return status;
    }
    jx::core::String errorText() const override { return m_script->errorText; }

  private:
    LauncherScript* m_script;            // not owned; outlives the launcher
    jx::util::ILogRecorder* m_recorder;  // not owned; its own, as the script's args may be a later launcher's
    int m_ticks = 0;
    std::unique_ptr<jx::net::DeferredCall> m_cycled;  // pending until the selector's first cycle
};

// Installs stand-in launchers following the script for as long as it lives.
class ScriptedFactory {
  public:
    explicit ScriptedFactory(LauncherScript* script) {
        tunnel::setLauncherFactory([script](const tunnel::LauncherArgs& args) {
            script->args = args;
            return std::make_unique<StandInLauncher>(script, args.recorder, args.selector);
        });
    }
    ~ScriptedFactory() { tunnel::setLauncherFactory({}); }
};

// The exported functions of the static build, with the library's storage and temporary directories
// moved into a fresh one and a stand-in launcher script. Every test leaves the session stopped.
class ExportedFunctionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", m_dir.path().c_str(), 1);
        ::setenv("TMPDIR", m_dir.path().c_str(), 1);
    }
    void TearDown() override {
        protect_stop();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("TMPDIR");
    }

    TempDir m_dir;
    LauncherScript m_script;
};

}  // namespace sdktest
