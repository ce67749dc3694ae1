// A symbolic link planted in place of a day's log file is not written through: the line is lost, the
// file the link points at keeps its content.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "jx/core/DateTime.h"
#include "jx/core/File.h"
#include "jx/util/FileLogRecorder.h"

namespace {

using jx::core::File;
using jx::core::String;

TEST(LogFileLinkTest, ALinkInPlaceOfTheDaysFileIsNotFollowed) {
    std::string pattern = ::testing::TempDir() + "loglink-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    const String base(pattern.c_str());
    const String victim = base + "/victim";
    ASSERT_TRUE(File::writeFile(victim, jx::core::Binary("kept")));
    ASSERT_TRUE(File::makeDirectories(base + "/log"));
    // Today's and tomorrow's names, so a test run across midnight still meets a link.
    const jx::core::DateTime now = jx::core::DateTime::now();
    for (const String& day : {now.dateText(), jx::core::DateTime(now.seconds() + 86400).dateText()}) {
        const String link = base + "/log/" + day + ".log";
        ASSERT_EQ(0, ::symlink(victim.utf8().c_str(), link.utf8().c_str()));
    }

    jx::util::FileLogRecorder recorder(base, 0600, 0700);
    recorder.info("a line for the log");
    EXPECT_EQ("kept", File::readFile(victim).toStdString());
    std::filesystem::remove_all(pattern);
}

}  // namespace
