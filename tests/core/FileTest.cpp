#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "jx/core/File.h"

using jx::core::Binary;
using jx::core::File;
using jx::core::String;

namespace {

struct PathCase {
    const char* name;
    const char* path;
    const char* directory;
    const char* fileName;
};

class FilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(FilePathTest, SplitsAtTheLastSeparator) {
    const PathCase& c = GetParam();
    EXPECT_EQ(File::directoryOf(c.path).utf8(), c.directory);
    EXPECT_EQ(File::fileNameOf(c.path).utf8(), c.fileName);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FilePathTest,
    ::testing::Values(PathCase{"bare_name", "file.txt", "", "file.txt"},         //
                      PathCase{"absolute", "/a/b/c.log", "/a/b", "c.log"},       //
                      PathCase{"backslashes", "C:\\a\\b.txt", "C:/a", "b.txt"},  // backslashes
                      PathCase{"top_level", "/top", "", "top"},                  //
                      PathCase{"trailing_separator", "dir/", "dir", ""},         //
                      PathCase{"empty", "", "", ""}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(FileNames, BaseNameCutsAtTheLastDot) {
    // The cut is at the last dot wherever it stands: "a.b.c" keeps "a.b", and ".hidden", whose
    // last dot comes first, keeps nothing.
    EXPECT_EQ(File::baseNameOf("a.b.c").utf8(), "a.b");
    EXPECT_EQ(File::baseNameOf("noext").utf8(), "noext");
    EXPECT_EQ(File::baseNameOf(".hidden").utf8(), "");
    EXPECT_EQ(File::separator().utf8(), "/");
    EXPECT_EQ(File::normalizePath("a\\b/c\\").utf8(), "a/b/c/");
}

TEST(FileNames, ExecutablePathNamesThisProgram) {
    const String exe = File::executablePath();
    ASSERT_FALSE(exe.isEmpty());
    // The link's target rather than the link: a user-mode emulator answers the readlink with the
    // program it runs, while following the link leads to the emulator itself.
    EXPECT_TRUE(std::filesystem::equivalent(exe.utf8(), std::filesystem::read_symlink("/proc/self/exe")));
    EXPECT_EQ(File::applicationDirectory(), File::directoryOf(exe));
    EXPECT_TRUE(File::isDirectory(File::applicationDirectory()));
}

class FileIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/jx-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    String path(const std::string& name) const { return String((m_dir + "/" + name).c_str()); }
    // Gives just the permission bits, or -1 when stat fails; the mask keeps real results within 0
    // to 0777, so -1 cannot be mistaken for a mode.
    static int modeOf(const String& p) {
        struct stat st {};
        return ::stat(p.utf8().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }

    std::string m_dir;
};

TEST_F(FileIoTest, WriteTruncatesAppendAddsReadReturnsAll) {
    const String f = path("data.bin");
    ASSERT_TRUE(File::writeFile(f, Binary("first, longer content")));
    // Shorter than the first content on purpose: without truncation the old tail would follow
    // "new".
    ASSERT_TRUE(File::writeFile(f, Binary("new")));
    EXPECT_EQ(File::readFile(f), Binary("new"));
    ASSERT_TRUE(File::appendFile(f, Binary("+more")));
    EXPECT_EQ(File::readFile(f), Binary("new+more"));
    ASSERT_TRUE(File::writeFile(f, Binary()));
    EXPECT_TRUE(File::readFile(f).isEmpty());
}

TEST_F(FileIoTest, FailuresAreReturnValues) {
    EXPECT_TRUE(File::readFile(path("missing")).isEmpty());
    EXPECT_FALSE(File::appendFile(path("no/such/dir/x.log"), Binary("x")));  // directories not created
    EXPECT_FALSE(File::writeFile(path("no/such/dir/x.log"), Binary("x")));
    EXPECT_FALSE(File::deleteFile(path("missing")));
    EXPECT_FALSE(File::isDirectory(path("missing")));
}

TEST_F(FileIoTest, DeleteRemovesAFile) {
    const String f = path("gone.txt");
    ASSERT_TRUE(File::writeFile(f, Binary("x")));
    EXPECT_FALSE(File::isDirectory(f));
    EXPECT_TRUE(File::deleteFile(f));
    // A missing file reads as empty, and this one held "x", so emptiness shows that it is gone.
    EXPECT_TRUE(File::readFile(f).isEmpty());
}

TEST_F(FileIoTest, BackslashPathsReachTheSameFile) {
    // A backslash is an ordinary name character on Linux, so without normalising this would name a
    // sibling of the directory instead of a file in it.
    const std::string windowsStyle = m_dir + "\\w.txt";
    ASSERT_TRUE(File::writeFile(String(windowsStyle.c_str()), Binary("w")));
    EXPECT_EQ(File::readFile(path("w.txt")), Binary("w"));
}

TEST_F(FileIoTest, MakeDirectoriesCreatesEveryMissingLevel) {
    // The rows share one directory and run in order, so the repeated "a/b/c" checks that existing
    // levels count as success. The others cover a doubled and a trailing separator.
    const char* rows[] = {"a/b/c", "a/b/c", "x//y", "t/"};
    for (const char* row : rows) {
        EXPECT_TRUE(File::makeDirectories(path(row))) << row;
        EXPECT_TRUE(File::isDirectory(path(row))) << row;
    }
    EXPECT_TRUE(File::isDirectory(path("x")));
    // A file in the way cannot become a directory.
    ASSERT_TRUE(File::writeFile(path("plain"), Binary("x")));
    EXPECT_FALSE(File::makeDirectories(path("plain/sub")));
}

TEST_F(FileIoTest, PermissionsApplyToWhatIsCreated) {
    // The umask belongs to the whole process and must be put back. The checks before the restore
    // are EXPECT, since a failing ASSERT would return early and leave 022 in force. 022 takes
    // nothing from 0700 or 0600.
    const mode_t old = umask(022);
    EXPECT_TRUE(File::makeDirectories(path("private/inner"), 0700));
    EXPECT_TRUE(File::writeFile(path("private/token"), Binary("t"), 0600));
    EXPECT_TRUE(File::appendFile(path("private/log"), Binary("l"), 0600));
    EXPECT_TRUE(File::writeFile(path("shared"), Binary("s")));
    umask(old);
    EXPECT_EQ(modeOf(path("private")), 0700);
    EXPECT_EQ(modeOf(path("private/inner")), 0700);
    EXPECT_EQ(modeOf(path("private/token")), 0600);
    EXPECT_EQ(modeOf(path("private/log")), 0600);
    EXPECT_EQ(modeOf(path("shared")), 0644);
}

}  // namespace
