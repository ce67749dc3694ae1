// protect-host with a stand-in library beside it: what it prints, the ways it is stopped, its exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "testbed/ChildProgram.h"

namespace {

namespace fs = std::filesystem;
using testbed::probe::ChildProgram;

constexpr int kLineMs = 10000;

// compare clips the range to the text's length, so a text shorter than the prefix gives false and
// does not throw.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A copy of protect-host in a directory of its own, with the stand-in library beside it unless a test
// removes it.
class ProtectHostTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "protect-host-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
        // string holds the real directory name afterwards.
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        m_dir = pattern;
        fs::copy_file(PROTECT_TEST_HOST, host());
        fs::copy_file(PROTECT_TEST_STAND_IN, m_dir + "/libprotect.so");
    }
    void TearDown() override {
        // With an error_code remove_all reports failure through it instead of throwing, so a
        // failed cleanup does not fail the test.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    std::string host() const { return m_dir + "/protect-host"; }
    std::string library() const { return m_dir + "/libprotect.so"; }

  private:
    std::string m_dir;
};

TEST_F(ProtectHostTest, StartsThenStopsWhenItsInputEndsOrASignalComes) {
    const struct {
        const char* way;
        std::function<void(ChildProgram&)> stop;
    } rows[] = {
        {"input ends", [](ChildProgram& p) { p.closeInput(); }},
        {"SIGTERM", [](ChildProgram& p) { p.sendSignal(SIGTERM); }},
        {"SIGINT", [](ChildProgram& p) { p.sendSignal(SIGINT); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.way);
        // A new child for each row, because every way of stopping ends the process.
        ChildProgram program({host(), R"({"access_key":"k"})"});
        ASSERT_TRUE(program.started());
        const std::string started = program.outLine(kLineMs);
        ASSERT_TRUE(startsWith(started, "protect_start 0 ")) << started;
        // 16 is the length of "protect_start 0 ", which the assertion above has just matched, so
        // the offset lies within the string and points at the number that follows.
        EXPECT_GE(std::atof(started.c_str() + 16), 0.0) << started;
        row.stop(program);
        // The stop result is expected before the exit, with status 0 for a signal too: the host
        // must handle SIGTERM and SIGINT rather than be killed by them.
        EXPECT_EQ("protect_stop 0", program.outLine(kLineMs));
        ASSERT_TRUE(program.exited(kLineMs));
        EXPECT_EQ(0, program.exitStatus());
    }
}

TEST_F(ProtectHostTest, FailedStartPrintsTheErrorAndEndsWithoutStopping) {
    ChildProgram program({host(), R"({"access_key":"refuse"})"});
    EXPECT_TRUE(startsWith(program.outLine(kLineMs), "protect_start 1009 "));
    EXPECT_EQ("protect_error stand-in refused", program.outLine(kLineMs));
    ASSERT_TRUE(program.exited(kLineMs));
    EXPECT_EQ(1, program.exitStatus());
    // Read after the exit, so an empty result means that no protect_stop line was printed.
    EXPECT_EQ("", program.outLine(100));
}

TEST_F(ProtectHostTest, WithoutTheLibraryBesideItItSaysSoAndFails) {
    // Must come before the child starts, since the host loads the library at run time.
    fs::remove(library());
    ChildProgram program({host(), R"({"access_key":"k"})"});
    EXPECT_TRUE(startsWith(program.errLine(kLineMs), "protect-host: cannot load " + library()));
    ASSERT_TRUE(program.exited(kLineMs));
    EXPECT_EQ(1, program.exitStatus());
}

TEST_F(ProtectHostTest, WithoutAConfigurationItPrintsItsUsage) {
    ChildProgram program({host()});
    EXPECT_EQ("usage: protect-host CONFIG_JSON", program.errLine(kLineMs));
    ASSERT_TRUE(program.exited(kLineMs));
    // Status 2 sets wrong usage apart from the 1 of a failed load or start.
    EXPECT_EQ(2, program.exitStatus());
}

}  // namespace
