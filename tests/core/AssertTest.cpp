#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "DeathTestSupport.h"
#include "jx/core/Assert.h"
#include "jx/core/File.h"

using jx::core::AssertHandler;
using jx::core::String;

namespace {

// Writes to stderr because that is the stream EXPECT_EXIT matches its pattern against.
void toStderr(const String& report, const String& file, int line) {
    std::fprintf(stderr, "<%s|%s|%d>\n", report.utf8().c_str(), file.utf8().c_str(), line);
}

void returnsQuietly(const String&, const String&, int) {}

class AssertTest : public ::testing::Test {
  protected:
    void SetUp() override { jx::test::useThreadsafeDeathTests(); }
};

TEST_F(AssertTest, NullHandlerIsRefusedAndPreviousIsReported) {
    AssertHandler previous = nullptr;
    EXPECT_FALSE(jx::core::setAssertHandler(nullptr, &previous));
    // A refused call does not write the previous handler, so the variable keeps its null.
    EXPECT_EQ(previous, nullptr);
    ASSERT_TRUE(jx::core::setAssertHandler(&toStderr, &previous));
    EXPECT_EQ(previous, &jx::core::fileAssertHandler);  // installed at program start
    // The variable is both input and output: the handler is passed by value before the call
    // overwrites it. This also restores the default for later tests.
    ASSERT_TRUE(jx::core::setAssertHandler(previous, &previous));
    EXPECT_EQ(previous, &toStderr);
}

TEST_F(AssertTest, MacroPassesExpressionFileAndLineThenEnds) {
    // The line number is matched as digits, so moving the code does not break the test; the
    // escaped bars are literal characters.
    EXPECT_EXIT(
        {
            jx::core::setAssertHandler(&toStderr);
            const int value = 2;
            JX_ASSERT(value == 1, "jx6/modules/core/src/lang/Example");
        },
        ::testing::ExitedWithCode(255), "<value == 1\\|jx6/modules/core/src/lang/Example\\|[0-9]+>");
}

TEST_F(AssertTest, EndsWithStatus255EvenWhenTheHandlerReturns) {
    EXPECT_EXIT(
        {
            jx::core::setAssertHandler(&returnsQuietly);
            jx::core::raiseAssert(String("report"), String("file"), -1);
        },
        ::testing::ExitedWithCode(255), "");
}

// The report lines, each ending in CR LF, and the closing empty line.
void expectReport(const std::string& text, const std::string& file, const std::string& line,
                  const std::string& report) {
    // The arguments are inserted as parts of a regular expression, so special characters in them
    // would have to be escaped by the caller.
    const std::string pattern =
        "Program assert lunched\\.\r\n"
        "- Time:   [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\r\n"
        "- File:   " +
        file + "\r\n- Line:   " + line + "\r\n- Report: " + report + "\r\n\r\n";
    EXPECT_TRUE(::testing::internal::RE::FullMatch(text, ::testing::internal::RE(pattern.c_str()))) << text;
}

TEST_F(AssertTest, ConsoleHandlerPrintsTheReport) {
    ::testing::internal::CaptureStdout();
    // Called directly, the handler just prints and returns; ending the process belongs to
    // raiseAssert.
    jx::core::consoleAssertHandler("a != b", "jx6/modules/x/Y", 12);
    expectReport(::testing::internal::GetCapturedStdout(), "jx6/modules/x/Y", "12", "a != b");
}

TEST_F(AssertTest, DefaultHandlerAppendsToAssertLogNextToTheExecutable) {
    const String log = jx::core::File::applicationDirectory() + "/assert.log";
    // The log is appended to and outlives a run, so the old length is kept to single out the
    // report written by the child.
    const int before = jx::core::File::readFile(log).length();
    EXPECT_EXIT(jx::core::raiseAssert("m_state == State::STOPPED", "jx6/modules/core/src/lang/Thread", 35),
                ::testing::ExitedWithCode(255), "");
    const std::string all = jx::core::File::readFile(log).toStdString();
    // Must be an ASSERT: substr below throws if the start lies beyond the end.
    ASSERT_GT(static_cast<int>(all.size()), before);
    expectReport(all.substr(static_cast<size_t>(before)), "jx6/modules/core/src/lang/Thread", "35",
                 "m_state == State::STOPPED");
}

// Another thread of the process holds a stdio lock when the invariant breaks; the handler and the exit
// must not wait for it. A hang is ended by an alarm, whose signal the exit-code matcher rejects.
struct HeldStdioRow {
    const char* name;
    void (*holdLock)();  // returns once another thread holds a stdio lock for good
    AssertHandler handler;
    const char* report;  // regular expression for what reaches standard error
};

void PrintTo(const HeldStdioRow& row, std::ostream* os) {
    *os << row.name;
}

// The console handler's standard output goes to standard error, where the death test reads it.
void holdStdout() {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    static std::atomic<bool> held{false};
    std::thread([] {
        ::flockfile(stdout);
        held = true;
        for (;;)
            ::pause();
    }).detach();
    while (!held.load())
        std::this_thread::yield();
}

// A thread reading a line that never comes, as a console program waits on standard input.
void blockInFgets() {
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    FILE* input = ::fdopen(fds[0], "r");
    std::thread([input] {
        char line[64];
        std::fgets(line, sizeof line, input);
    }).detach();
    // The reader holds the stream's lock while it blocks in read.
    while (::ftrylockfile(input) == 0) {
        ::funlockfile(input);
        std::this_thread::yield();
    }
}

class AssertHeldStdioTest : public AssertTest, public ::testing::WithParamInterface<HeldStdioRow> {};

TEST_P(AssertHeldStdioTest, ProcessEndsAnyway) {
    const HeldStdioRow& row = GetParam();
    EXPECT_EXIT(
        {
            ::alarm(20);
            row.holdLock();
            jx::core::setAssertHandler(row.handler);
            const int value = 2;
            JX_ASSERT(value == 1, "jx6/modules/core/src/lang/Example");
        },
        ::testing::ExitedWithCode(255), row.report);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AssertHeldStdioTest,
    ::testing::Values(HeldStdioRow{"console_report_while_stdout_is_held", &holdStdout,
                                   &jx::core::consoleAssertHandler, "- Report: value == 1"},
                      HeldStdioRow{"file_report_while_a_reader_blocks_in_fgets", &blockInFgets,
                                   &jx::core::fileAssertHandler, ""}),
    [](const ::testing::TestParamInfo<HeldStdioRow>& info) { return std::string(info.param.name); });

}  // namespace
