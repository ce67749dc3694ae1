// The session's recorder writes console lines (the node comparisons) where its mode writes to the
// console, as given and without a file line, and nowhere when it is silent (logging off).
#include "service/DebugLogRecorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "SdkTestSupport.h"

namespace {

using tunnel::DebugLogRecorder;

struct ModeRow {
    const char* name;
    int mode;
    const char* printed;
};

class DebugLogRecorderTest : public ::testing::TestWithParam<ModeRow> {};

TEST_P(DebugLogRecorderTest, ConsoleLinesFollowTheMode) {
    const ModeRow& row = GetParam();
    sdktest::TempDir dir;
    const std::string base = dir.path() + "/debug";
    DebugLogRecorder recorder(base.c_str(), row.mode);

    ::testing::internal::CaptureStdout();
    recorder.console("09:05:03 [Selector] Compare 10.*.*.3:1 40ms for standard");
    EXPECT_EQ(row.printed, ::testing::internal::GetCapturedStdout());
    EXPECT_NE(0, std::system(("test -e '" + base + "'").c_str())) << "a console line made files";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DebugLogRecorderTest,
    ::testing::Values(ModeRow{"Silent", DebugLogRecorder::Silent, ""},
                      ModeRow{"Console", DebugLogRecorder::Console,
                              "09:05:03 [Selector] Compare 10.*.*.3:1 40ms for standard\n"},
                      ModeRow{"File", DebugLogRecorder::File,
                              "09:05:03 [Selector] Compare 10.*.*.3:1 40ms for standard\n"},
                      ModeRow{"Unknown", 7, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
