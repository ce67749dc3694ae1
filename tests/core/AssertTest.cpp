/*
 * Checks the replaceable assert handler and the exit that follows it. Asserts end the process with
 * status 255, so those tests run in death-test children, and a handler set there does not affect
 * the parent. The handler is process-wide state, so the test that swaps it in the parent puts the
 * default back. The two built-in handlers share one report format, which expectReport matches.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
    // The threadsafe style starts the test program anew for the child instead of continuing from a
    // bare fork, so code ahead of EXPECT_EXIT runs in the child as well.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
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

}  // namespace
