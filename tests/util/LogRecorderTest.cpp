#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeathTestSupport.h"
#include "jx/core/DateTime.h"
#include "jx/core/File.h"
#include "jx/util/Console.h"
#include "jx/util/ConsoleLogRecorder.h"
#include "jx/util/FileLogRecorder.h"
#include "jx/util/ThreadSafeLogRecorder.h"

using jx::core::File;
using jx::core::String;
using jx::util::ILogRecorder;

namespace {

using Call = void (ILogRecorder::*)(const String&);

// The whole text must match, so an extra line or stray prefix fails as well. The patterns use
// counts such as {2}, which GoogleTest's own simple matcher does not know, so a platform with
// POSIX regular expressions is needed.
bool matches(const std::string& text, const std::string& pattern) {
    return ::testing::internal::RE::FullMatch(text, ::testing::internal::RE(pattern.c_str()));
}

// Takes two digits in each place, so the tests need not know the moment of writing.
const char* const kTime = "[0-9]{2}:[0-9]{2}:[0-9]{2}";

// What one level is expected to leave in each output. The tags differ between file and console: an
// error is "ERROR" in the file but "<ERR>" on the console.
struct LevelCase {
    const char* name;
    // A pointer to a virtual method of the interface, so calling it through a concrete recorder
    // runs that recorder's override.
    Call call;
    const char* fileTag;
    const char* consoleTag;      // after the time
    const char* levelDirectory;  // nullptr: only the common log
};

const LevelCase kLevels[] = {
    {"info", &ILogRecorder::info, "TIP", " ", nullptr},
    {"warn", &ILogRecorder::warn, "WARN", " <WARN> ", "warn"},
    {"error", &ILogRecorder::error, "ERROR", " <ERR> ", "error"},
};

// Gives each test its own empty directory and removes it afterwards, so no test sees the files of
// another.
class LogRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to be a writable array, since mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/jx-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // The path is relative to m_dir. The tests count on a missing file reading as empty text.
    std::string read(const std::string& relative) const {
        return File::readFile(String((m_dir + "/" + relative).c_str())).toStdString();
    }

    // Has no trailing slash, so callers add one.
    std::string m_dir;
};

TEST_F(LogRecorderTest, ConsoleLinesPerLevel) {
    jx::util::ConsoleLogRecorder recorder;
    for (const LevelCase& level : kLevels) {
        ::testing::internal::CaptureStdout();
        (recorder.*level.call)("hello");
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(matches(out, std::string(kTime) + level.consoleTag + "hello\n"))
            << level.name << ": " << out;
    }
}

TEST_F(LogRecorderTest, FileLinesReachTheFilesOfTheirLevel) {
    for (const LevelCase& level : kLevels) {
        // Each level gets its own base, so a file left by one level cannot satisfy or spoil the
        // check of the next.
        const std::string base = m_dir + "/" + level.name + "/deep/base";  // parents missing
        jx::util::FileLogRecorder recorder(String(base.c_str()));
        const std::string date = jx::core::DateTime::now().dateText().utf8();

        ::testing::internal::CaptureStdout();
        (recorder.*level.call)("x");
        // The file recorder also echoes the line to standard output. This takes it out of the
        // test's output and keeps it for the check at the end of the loop.
        const std::string echo = ::testing::internal::GetCapturedStdout();

        // File lines separate time, tag and text by tabs and end in CR LF, while the console echo
        // ends in a bare LF.
        const std::string line = std::string(kTime) + "\t" + level.fileTag + "\tx\r\n";
        const std::string prefix = std::string(level.name) + "/deep/base/";
        EXPECT_TRUE(matches(read(prefix + "log/" + date + ".log"), line)) << level.name;
        // Both level directories are looked at for every level. A warning must be in "warn" and
        // absent from "error", and an info line must be in neither.
        for (const char* other : {"warn", "error"}) {
            const std::string file = read(prefix + other + "/" + date + ".log");
            // The null test has to come first, because comparing a std::string with a null pointer
            // is undefined.
            if (level.levelDirectory && std::string(other) == level.levelDirectory) {
                EXPECT_TRUE(matches(file, line)) << level.name;
            } else {
                EXPECT_TRUE(file.empty()) << level.name << " reached " << other;
                // The directory itself must not exist either: directories of unused levels are not
                // created ahead of time.
                EXPECT_FALSE(File::isDirectory(String((m_dir + "/" + prefix + other).c_str())));
            }
        }
        EXPECT_TRUE(matches(echo, std::string(kTime) + level.consoleTag + "x\n"))
            << level.name << ": " << echo;
    }
}

TEST_F(LogRecorderTest, LinesAccumulateAsUtf8) {
    jx::util::FileLogRecorder recorder(String(m_dir.c_str()));
    ::testing::internal::CaptureStdout();
    recorder.info("first");
    recorder.info("Grüße 日本");
    ::testing::internal::GetCapturedStdout();
    const std::string date = jx::core::DateTime::now().dateText().utf8();
    const std::string t = kTime;
    // The literal is split after \x9f because the "e" that follows is a hex digit and would be
    // read as part of the escape.
    EXPECT_TRUE(matches(read("log/" + date + ".log"), t + "\tTIP\tfirst\r\n" + t +
                                                          "\tTIP\tGr\xc3\xbc\xc3\x9f"
                                                          "e \xe6\x97\xa5\xe6\x9c\xac\r\n"));
}

TEST_F(LogRecorderTest, PrivateModesApplyToCreatedFilesAndDirectories) {
    // Sets a known mask for the whole process. With 022, a directory made with 0777 would end up
    // as 0755, so seeing 0700 below shows that the given mode was used.
    const mode_t old = umask(022);
    jx::util::FileLogRecorder recorder(String((m_dir + "/private").c_str()), 0600, 0700);
    ::testing::internal::CaptureStdout();
    // An error goes to both the common log and the error directory, so one call creates all the
    // paths checked below.
    recorder.error("secret");
    ::testing::internal::GetCapturedStdout();
    // Restored before the first fatal check, which could otherwise return early and leave the mask
    // changed for later tests.
    umask(old);
    const std::string date = jx::core::DateTime::now().dateText().utf8();
    for (const std::string relative : {"private", "private/log", "private/error"}) {
        struct stat st {};
        ASSERT_EQ(::stat((m_dir + "/" + relative).c_str(), &st), 0) << relative;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << relative;
    }
    struct stat st {};
    ASSERT_EQ(::stat((m_dir + "/private/log/" + date + ".log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogRecorderTest, UnwritableBaseLosesTheLineQuietly) {
    // A regular file stands where a parent directory would be needed, so creating the base fails
    // even for root, which permission bits would not ensure.
    const std::string blocker = m_dir + "/file";
    ASSERT_TRUE(File::writeFile(String(blocker.c_str()), jx::core::Binary("x")));
    jx::util::FileLogRecorder recorder(String((blocker + "/below").c_str()));
    ::testing::internal::CaptureStdout();
    recorder.warn("lost");
    // The echo must still appear although the file could not be written.
    EXPECT_TRUE(matches(::testing::internal::GetCapturedStdout(), std::string(kTime) + " <WARN> lost\n"));
}

// Records calls and, once, logs again through the wrapper from inside the call.
class Inner : public ILogRecorder {
  public:
    // The line is stored before the nested call, so "info outer" comes ahead of "warn nested".
    // Only the text "outer" triggers nesting, which ends the recursion after one step.
    void info(const String& line) override {
        lines.push_back("info " + line.utf8());
        if (wrapper && line == String("outer"))
            wrapper->warn("nested");
    }
    void warn(const String& line) override { lines.push_back("warn " + line.utf8()); }
    void error(const String& line) override { lines.push_back("error " + line.utf8()); }

    std::vector<std::string> lines;
    // Not owned. While it is null, nothing is nested.
    ILogRecorder* wrapper = nullptr;
};

// The nested warn runs on the thread that is still inside info. A wrapper holding a non-recursive
// lock would hang here.
TEST(ThreadSafeLogRecorderTest, ForwardsAndAllowsNestedLogging) {
    Inner inner;
    jx::util::ThreadSafeLogRecorder wrapper(&inner);
    // Set only now, because the wrapper needs the inner recorder to exist first.
    inner.wrapper = &wrapper;
    wrapper.info("outer");
    wrapper.error("e");
    EXPECT_EQ(inner.lines, (std::vector<std::string>{"info outer", "warn nested", "error e"}));
}

// The session's recorder as the services use it: threads writing at once through the wrapper into the
// daily files lose no line and never mix two.
using ThreadSafeLogRecorderFileTest = LogRecorderTest;

TEST_F(ThreadSafeLogRecorderFileTest, ThreadsWritingAtOnceLeaveEveryLineWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    const std::string padding(200, 'x');  // long enough for a torn write to show
    jx::util::FileLogRecorder file(String(m_dir.c_str()));
    jx::util::ThreadSafeLogRecorder wrapper(&file);
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied, since the loop variable changes while the thread runs. The
        // rest is shared by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                wrapper.info(
                    String(("t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding).c_str()));
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    ::testing::internal::GetCapturedStdout();

    // Midnight may fall in between: every day's file counts.
    std::string all;
    // The files are read only after all writers have been joined.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir + "/log"))
        all += read("log/" + entry.path().filename().string());
    std::set<std::string> seen;  // the text after the time and the tag
    int count = 0;
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        // getline removes the LF and leaves the CR, so the pattern ends in one. A line torn or
        // mixed with another would miss the exact run of 200 x characters.
        ASSERT_TRUE(matches(line, std::string(kTime) + "\tTIP\tt[0-9] n[0-9]+ " + padding + "\r")) << line;
        // The search is for a tab and a lower-case t, so it passes over the tab before "TIP" and
        // stops at the message, for example at "t0 n0".
        seen.insert(line.substr(line.find("\tt")));
        ++count;
    }
    // Four threads with 50 lines make 200. The count shows that none was lost or added, and the
    // set size below shows that none was written twice in place of another.
    EXPECT_EQ(kThreads * kLines, count);
    EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
}

// Passes by reaching the end: without an inner recorder the calls must return and do nothing.
TEST(ThreadSafeLogRecorderTest, NullInnerIgnoresEverything) {
    jx::util::ThreadSafeLogRecorder wrapper(nullptr);
    wrapper.info("a");
    wrapper.warn("b");
    wrapper.error("c");
    SUCCEED();
}

TEST(ConsoleTest, ClosedStandardOutputDoesNotEndTheProcess) {
    jx::test::useThreadsafeDeathTests();
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0)
                _exit(2);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);  // nobody will ever read
            for (int i = 0; i < 3; ++i)
                jx::util::writeConsole("into the void");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
