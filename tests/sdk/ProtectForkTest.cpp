// A child made by fork() while a session runs holds only an inert copy of it: the session's threads run
// only in the parent. The child's protect_stop returns at once, the child ends with exit() without
// waiting for any of those threads, even when another thread of the parent held the SDK lock at the
// fork, and the parent's session is untouched.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "ForkTestSupport.h"
#include "NetworkNamespace.h"
#include "SdkTestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "protect.h"
#include "service/ProtectLifecycle.h"

// The leak checker would count as lost what only the parent's threads held (a child has none of them,
// and their stacks are not scanned), so it is off in the children made here.
extern "C" int __lsan_is_turned_off() {
    return forktest::inForkedChild() ? 1 : 0;
}

namespace {

using forktest::Child;

const char* const kConfig = R"({"access_key":"fork-key"})";
// A child still running after this hangs: it is killed and the test fails. A child's exit takes
// milliseconds; ThreadSanitizer makes every process wait a second of its own before it ends.
constexpr int kChildLimitMs = 5000;

struct ChildRow {
    const char* name;
    bool queueRunning;  // the parent saw a network change, so the lifecycle queue's thread exists
    bool stopFirst;     // the child calls protect_stop before it ends
    Child::End end;
};

void PrintTo(const ChildRow& row, std::ostream* os) {
    *os << row.name;
}

class ProtectForkTest : public sdktest::ExportedFunctionsTest,
                        public ::testing::WithParamInterface<ChildRow> {};

TEST_P(ProtectForkTest, TheChildEndsAtOnceAndTheParentKeepsItsSession) {
    const ChildRow& row = GetParam();
    sdktest::ScriptedFactory factory(&m_script);
    ASSERT_EQ(PROTECT_OK, protect_start(kConfig)) << protect_error();
    if (row.queueRunning) {
        tunnel::platform::NotificationCenter::defaultCenter().post(
            tunnel::platform::kNetworkDidChangeNotification);
        tunnel::ProtectLifecycle::queue().runSync([] {});
        ASSERT_TRUE(sdktest::waitFor([this] { return m_script.networkChanges.load() == 1; }, 5000));
    }

    Child child([&row] { return row.stopFirst && protect_stop() != 0 ? 1 : 0; }, row.end);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(0, child.wait(kChildLimitMs)) << "the child did not end";

    EXPECT_EQ(0, m_script.destroyed.load());
    EXPECT_EQ(0, protect_stop());
    EXPECT_EQ(1, m_script.destroyed.load());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProtectForkTest,
    ::testing::Values(ChildRow{"StopThenQuickExit", false, true, Child::End::QuickExit},
                      ChildRow{"Exit", false, false, Child::End::Exit},
                      ChildRow{"StopThenExit", false, true, Child::End::Exit},
                      ChildRow{"ExitWithTheQueueRunning", true, false, Child::End::Exit},
                      ChildRow{"StopThenExitWithTheQueueRunning", true, true, Child::End::Exit}),
    [](const ::testing::TestParamInfo<ChildRow>& info) { return std::string(info.param.name); });

using ProtectForkLockTest = sdktest::ExportedFunctionsTest;

// Another thread starts and stops the session in a loop, so it holds the SDK lock at almost every fork.
TEST_F(ProtectForkLockTest, AChildForkedWhileAnotherThreadHoldsTheLockStopsAndEnds) {
    constexpr int kForks = 10;
    sdktest::ScriptedFactory factory(&m_script);
    std::atomic<bool> done{false};
    std::atomic<int> cycles{0};
    std::thread loop([&] {
        while (!done) {
            protect_start(kConfig);
            protect_stop();
            ++cycles;
        }
    });
    EXPECT_TRUE(sdktest::waitFor([&] { return cycles.load() > 0; }, 5000)) << "the loop did not run";
    int ended = 0;
    for (int i = 0; i < kForks; ++i) {
        Child child([] { return protect_stop(); }, Child::End::Exit);
        if (!child.started() || child.wait(kChildLimitMs) != 0)
            break;
        ++ended;
    }
    done = true;
    loop.join();
    EXPECT_EQ(kForks, ended) << "a child did not end; the loop made " << cycles.load() << " cycles";
}

// A child that starts a session of its own runs it on threads of its own, registers with the notification
// centre once although it inherited the parent's registrations, and closes its session at exit. The
// parent's session is suspended first, so no thread of the parent is busy at the fork: a thread started
// in the child could otherwise find a lock of the allocator's that one held (AddressSanitizer's is one).
// Not in the ThreadSanitizer run, which ends a child of a process with threads as soon as it starts one.
using ProtectForkOwnSessionTest = sdktest::ExportedFunctionsTest;

int lockFiles(const std::string& directory) {
    int n = 0;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            n += name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 ? 1 : 0;
        }
        ::closedir(dir);
    }
    return n;
}

TEST_F(ProtectForkOwnSessionTest, TheChildRunsItsOwnSessionAndClosesItAtExit) {
    if (std::getenv("PROTECT_TEST_EMULATED"))
        GTEST_SKIP() << "qemu-user cannot start a thread in a child forked from a process with threads";
    using tunnel::platform::NotificationCenter;
    sdktest::ScriptedFactory factory(&m_script);
    ASSERT_EQ(PROTECT_OK, protect_start(kConfig)) << protect_error();
    NotificationCenter::defaultCenter().post(tunnel::platform::kDidEnterBackgroundNotification);
    ASSERT_EQ(1, m_script.destroyed.load()) << "the session was not suspended";

    Child child(
        [this] {
            if (protect_start(kConfig) != PROTECT_OK)
                return 1;
            const NotificationCenter& center = NotificationCenter::defaultCenter();
            if (center.observerCount(tunnel::platform::kDidEnterBackgroundNotification) != 1)
                return 2;
            return m_script.created.load() == 2 ? 0 : 3;
        },
        Child::End::Exit);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(0, child.wait(kChildLimitMs));
    // A closed session lets go of its storage lock and deletes the lock file.
    EXPECT_EQ(0, lockFiles(m_dir.path() + "/Protect/storage"));
    EXPECT_EQ(1, m_script.created.load());
}

}  // namespace
