#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SdkTestSupport.h"
#include "jx/core/File.h"
#include "protect.h"
#include "service/SdkSession.h"
#include "tunnel_wrapper/FileLock.h"
#include "tunnel_wrapper/TunnelWrapper.h"

using jx::core::String;

namespace {

class ProtectApiTest : public sdktest::ExportedFunctionsTest {
  protected:
    // Storage directory that a start needs. Tests occupy this path or lock a file in it to make
    // the start fail.
    std::string appDir() const { return m_dir.path() + "/Protect"; }
    std::string debugDir() const { return m_dir.path() + "/.debug"; }
    // Copies the text, so a comparison does not depend on how long the returned pointer stays
    // valid.
    std::string error() const { return protect_error(); }
};

TEST_F(ProtectApiTest, RefusesWhatIsNotAJsonObject) {
    sdktest::ScriptedFactory factory(&m_script);
    // Complete JSON values that are not objects, such as "[]" and "42", get the same answer as
    // null, empty and broken text.
    const char* const configs[] = {nullptr, "", "[]", "42", "{", "\"text\""};
    for (const char* config : configs) {
        EXPECT_EQ(PROTECT_ERR_INVALID_CONFIG, protect_start(config)) << (config ? config : "null");
        EXPECT_EQ("[SDK] Invalid config JSON", error());
    }
    // The refusal comes before any launcher is requested from the factory.
    EXPECT_EQ(0, m_script.created.load());
}

TEST_F(ProtectApiTest, ErrorTextIsNeverNullAndStopIsAlwaysHarmless) {
    const char* text = protect_error();
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    EXPECT_EQ(0, protect_stop());
    EXPECT_EQ(0, protect_stop());
    EXPECT_EQ("", error());
}

// Any thread may ask; the text a thread was given stays readable while other threads ask too.
TEST_F(ProtectApiTest, ErrorTextStaysValidWhileOtherThreadsAsk) {
    // The refused start leaves a known text behind, which both threads then read repeatedly.
    ASSERT_EQ(PROTECT_ERR_INVALID_CONFIG, protect_start("["));
    const std::string expected = "[SDK] Invalid config JSON";
    auto ask = [&expected](int* mismatches) {
        for (int i = 0; i < 5000; ++i) {
            const char* text = protect_error();
            if (expected != text)
                ++*mismatches;
        }
    };
    // Each thread counts in its own slot and the results are read after the join, so plain
    // integers suffice.
    int mismatches[2] = {0, 0};
    std::thread other(ask, &mismatches[1]);
    ask(&mismatches[0]);
    other.join();
    EXPECT_EQ(0, mismatches[0]);
    EXPECT_EQ(0, mismatches[1]);
}

TEST_F(ProtectApiTest, SecondStartWhileRunningIsRefusedAndTheSessionKeepsRunning) {
    sdktest::ScriptedFactory factory(&m_script);
    ASSERT_EQ(PROTECT_OK, protect_start(R"({"access_key":"k1"})"));
    EXPECT_EQ("", error());
    EXPECT_EQ(PROTECT_ERR_ALREADY_STARTED, protect_start(R"({"access_key":"k1"})"));
    EXPECT_EQ("[SDK] Already started", error());
    EXPECT_EQ(1, m_script.created.load());
    // The refused start changes the error text but leaves the running launcher alone.
    EXPECT_EQ(0, m_script.destroyed.load());

    EXPECT_EQ(0, protect_stop());
    // A stop also clears the text left by the refused start.
    EXPECT_EQ("", error());
    EXPECT_EQ(1, m_script.destroyed.load());
    EXPECT_FALSE(tunnel::session::hasApplication());
    // A new start after a stop works again.
    EXPECT_EQ(PROTECT_OK, protect_start(R"({"access_key":"k1"})"));
}

// Host threads may call the entry points at the same time: one session exists at a time, every start
// that succeeded made exactly one launcher, and the stops leave none behind.
TEST_F(ProtectApiTest, StartsAndStopsFromSeveralThreadsKeepOneSessionAtATime) {
    sdktest::ScriptedFactory factory(&m_script);
    constexpr int kCallers = 4;
    constexpr int kRounds = 8;
    std::atomic<int> opened{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const int code = protect_start(R"({"access_key":"k","fast_tick_enabled":true})");
                if (code == PROTECT_OK)
                    ++opened;
                else if (code != PROTECT_ERR_ALREADY_STARTED)
                    ++unexpected;
                // Stops even when its own start was refused, so it may end a session that another
                // thread opened. That is why only the totals are compared after the joins.
                EXPECT_EQ(0, protect_stop());
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(0, unexpected.load());
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(opened.load(), m_script.created.load());
    // Holds because each thread's last action is a stop: whatever was opened before it is gone
    // once the threads are joined.
    EXPECT_EQ(m_script.created.load(), m_script.destroyed.load());
    EXPECT_FALSE(tunnel::session::hasApplication());
    EXPECT_FALSE(tunnel::session::started());
}

TEST_F(ProtectApiTest, FailedStartReportsTheReasonAndKeepsTheBackgroundSwitch) {
    // Zero clients together with an error text make the scripted start fail after the config has
    // been accepted.
    m_script.clients = 0;
    m_script.errorText = "Target list is empty";
    sdktest::ScriptedFactory factory(&m_script);
    EXPECT_EQ(PROTECT_ERR_START_FAILED, protect_start(R"({"access_key":"k","lifecycle_keep_enabled":true})"));
    EXPECT_EQ("Target list is empty", error());
    EXPECT_EQ("Target list is empty", error());  // re-encoded, same text
    // The switch from the config is applied even though no session came out of this start.
    EXPECT_TRUE(tunnel::session::keepOnBackground());
    EXPECT_FALSE(tunnel::session::hasApplication());
    EXPECT_FALSE(tunnel::session::started());
}

TEST_F(ProtectApiTest, AnotherInstanceHoldingTheKeyFailsTheStartWithTheReason) {
    sdktest::ScriptedFactory factory(&m_script);
    tunnel::FileLock holder(tunnel::TunnelWrapper::storageBase(String(appDir().c_str()), "k") + ".lock");
    ASSERT_TRUE(holder.tryLock());
    EXPECT_EQ(PROTECT_ERR_START_FAILED, protect_start(R"({"access_key":"k"})"));
    EXPECT_EQ("Another instance of the same config has been opened", error());
    EXPECT_EQ(0, m_script.created.load());
}

TEST_F(ProtectApiTest, AppDirectoryThatCannotBeCreatedFailsTheStart) {
    sdktest::ScriptedFactory factory(&m_script);
    // A regular file at this path keeps the directory from being created.
    ASSERT_TRUE(jx::core::File::writeFile(String(appDir().c_str()), jx::core::Binary("a file")));
    EXPECT_EQ(PROTECT_ERR_START_FAILED, protect_start(R"({"access_key":"k"})"));
    EXPECT_EQ("Can not create dir: " + appDir(), error());
    EXPECT_EQ(0, m_script.created.load());
}

// They hold the client token and the lock of each access key: nobody else may list or enter them.
TEST_F(ProtectApiTest, CreatesItsDirectoriesOwnerOnly) {
    sdktest::ScriptedFactory factory(&m_script);
    ASSERT_EQ(PROTECT_OK, protect_start(R"({"access_key":"k"})"));
    for (const std::string& dir : {appDir(), appDir() + "/storage"}) {
        struct stat info {};
        ASSERT_EQ(0, ::stat(dir.c_str(), &info)) << dir;
        EXPECT_EQ(0700u, info.st_mode & 0777) << dir;
    }
}

TEST_F(ProtectApiTest, ReadsKeysLeniently) {
    // The access key is read as text, so 12345 becomes "12345", and a missing key becomes the
    // empty text without failing the start. For the log switch, "TRUE", 1 and true-like values
    // count as on, 0 and false as off.
    struct Row {
        const char* config;
        const char* accessKey;
        bool fastTick;
        bool logs;
    } rows[] = {
        {R"({"access_key":12345})", "12345", false, false},
        {R"({"access_key":"k","log_enabled":"TRUE"})", "k", false, true},
        {R"({"access_key":"k","log_enabled":1,"fast_tick_enabled":true})", "k", true, true},
        {R"({"access_key":"k","log_enabled":false,"other":[1]})", "k", false, false},
        {R"({"log_enabled":0})", "", false, false},
    };
    for (const Row& row : rows) {
        sdktest::LauncherScript script;
        sdktest::ScriptedFactory factory(&script);
        // Removes what an earlier row logged; otherwise a row with logs off would find that
        // directory and seem to have logged.
        std::system(("rm -rf '" + debugDir() + "'").c_str());
        ASSERT_EQ(PROTECT_OK, protect_start(row.config)) << row.config;
        EXPECT_EQ(String(row.accessKey), script.args.launch.accessKey) << row.config;
        EXPECT_EQ(row.fastTick, script.args.launch.fastTick) << row.config;
        // Must come before the file checks, which look for the "closed" line that is written while
        // stopping.
        protect_stop();

        struct stat dir {};
        const bool logged = ::stat(debugDir().c_str(), &dir) == 0;
        EXPECT_EQ(row.logs, logged) << row.config;
        if (logged) {
            // The mask drops the file type bits from st_mode and leaves the permissions to
            // compare.
            EXPECT_EQ(0700u, dir.st_mode & 0777) << row.config;
            // "[SDK] opened" and "[SDK] closed" reached the day's file, which only its owner can read.
            const std::string check = "f=$(ls '" + debugDir() +
                                      "'/log/*.log) && grep -q 'SDK\\] opened' $f && " +
                                      "grep -q 'SDK\\] closed' $f && test $(stat -c %a $f) = 600";
            // The steps are joined with &&, so 0 means that both lines were found and the mode is
            // 600.
            EXPECT_EQ(0, std::system(check.c_str())) << row.config;
        }
    }
}

TEST_F(ProtectApiTest, UnusableDebugDirectoryTurnsFileLogsOffButNotProtection) {
    // Each row prepares a temporary directory below base and returns it; the logs would go to its
    // ".debug". An empty result skips the row.
    struct Row {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture and get the base path as
        // an argument.
        std::string (*plant)(const std::string& base);
        const char* reason;
    } rows[] = {
        {"a planted link",
         [](const std::string& base) {
             ::mkdir((base + "/elsewhere").c_str(), 0755);
             ::symlink((base + "/elsewhere").c_str(), (base + "/.debug").c_str());
             return base;
         },
         "is a symbolic link"},
        {"another user's directory",
         [](const std::string& base) {
             ::mkdir((base + "/.debug").c_str(), 0777);
             // Only root can give a directory away.
             return ::chown((base + "/.debug").c_str(), 65534, 65534) == 0 ? base : std::string();
         },
         "belongs to another user"},
        {"a regular file",
         [](const std::string& base) {
             std::system(("echo x > '" + base + "/.debug'").c_str());
             return base;
         },
         "is not a directory"},
        {"below a regular file",
         [](const std::string& base) {
             std::system(("echo x > '" + base + "/file'").c_str());
             // Uses a file as if it were a directory, so creating ".debug" below it must fail.
             return base + "/file";
         },
         "cannot be created"},
    };
    for (const Row& row : rows) {
        sdktest::TempDir base;
        const std::string temporary = row.plant(base.path());
        if (temporary.empty())
            continue;
        sdktest::LauncherScript script;
        sdktest::ScriptedFactory factory(&script);
        // The capture file lies in the temporary directory; start it before that is redirected.
        testing::internal::CaptureStderr();
        ::setenv("TMPDIR", temporary.c_str(), 1);
        const int code = protect_start(R"({"access_key":"k","log_enabled":true})");
        protect_stop();
        ::setenv("TMPDIR", m_dir.path().c_str(), 1);
        // Read after the stop, so the comparison covers the whole session: the warning must appear
        // exactly once, with nothing else beside it.
        const std::string stderrText = testing::internal::GetCapturedStderr();

        EXPECT_EQ(PROTECT_OK, code) << row.name;
        EXPECT_EQ(1, script.created.load()) << row.name;
        EXPECT_EQ("[PROTECT] file logs off: debug directory " + temporary + "/.debug " + row.reason + "\n",
                  stderrText)
            << row.name;
        // Nothing written through the link or into the other user's directory.
        EXPECT_NE(0, std::system(("find '" + base.path() + "' -name '*.log' | grep -q .").c_str()))
            << row.name;
    }
}

TEST_F(ProtectApiTest, SharedLibraryExportsOnlyTheThreeFunctions) {
    // The -D option lists the dynamic symbols and --defined-only leaves out imported ones. By
    // default nm sorts by name, which fixes the order expected below.
    const std::string command = std::string("nm -D --defined-only '") + PROTECT_TEST_LIBRARY + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::string text(line);
        // Keeps what follows the last space, which is the symbol name with its newline; a line
        // ending in " T protect_stop" adds "protect_stop" and a line break.
        symbols += text.substr(text.rfind(' ') + 1);
    }
    EXPECT_EQ("protect_error\nprotect_start\nprotect_stop\n", symbols);
}

}  // namespace
