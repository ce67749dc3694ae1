#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "jx/core/File.h"
#include "jx/core/RandomAccessFile.h"

using jx::core::Binary;
using jx::core::File;
using jx::core::RandomAccessFile;
using jx::core::String;

namespace {

class RandomAccessFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/jx-raf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Names the file without creating it; the tests for absent files depend on that.
        m_path = String((m_dir + "/f.bin").c_str());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string m_dir;
    String m_path;
};

// The mode is a plain int so that a value without a meaning of its own, such as 9, can be passed
// as well. When the open fails on an absent file, contentAfter is empty because readFile returns
// nothing for a missing file.
struct OpenCase {
    const char* name;
    int openMode;
    bool exists;
    bool opens;
    const char* contentAfter;  // file content after writing "XY" at the opening position
};

class RandomAccessFileOpenTest : public RandomAccessFileTest,
                                 public ::testing::WithParamInterface<OpenCase> {};

TEST_P(RandomAccessFileOpenTest, OpenModes) {
    const OpenCase& c = GetParam();
    if (c.exists) {
        ASSERT_TRUE(File::writeFile(m_path, Binary("0123")));
    }
    {
        // Lives in its own block so that it is closed before the content is read back below.
        RandomAccessFile file(m_path, c.openMode, RandomAccessFile::ReadWrite, RandomAccessFile::ShareRead);
        ASSERT_EQ(file.isOpen(), c.opens);
        if (!c.opens) {
            // A failed open leaves no trace of the attempt: the handle is -1 and the path is
            // empty, not the one that was asked for.
            EXPECT_EQ(file.handle(), -1);
            EXPECT_TRUE(file.path().isEmpty());
        } else {
            EXPECT_GE(file.handle(), 0);
            EXPECT_EQ(file.path(), m_path);
            EXPECT_TRUE(file.write(Binary("XY")));
        }
    }
    EXPECT_EQ(File::readFile(m_path).toStdString(), c.contentAfter);
}

// "XY" over "0123" tells the modes apart: "XY23" means writing began at offset 0 without emptying,
// "XY" means the file was emptied or new, and "0123XY" means it began at the end. The row names
// become part of the test names, so they must be unique and purely alphanumeric or underscore.
INSTANTIATE_TEST_SUITE_P(Rows, RandomAccessFileOpenTest,
                         ::testing::Values(OpenCase{"CreateNewAbsent", 0, false, true, "XY"},
                                           OpenCase{"CreateNewExisting", 0, true, false, "0123"},
                                           OpenCase{"OpenExisting", 1, true, true, "XY23"},
                                           OpenCase{"OpenExistingAbsent", 1, false, false, ""},
                                           OpenCase{"OpenOrCreateAbsent", 2, false, true, "XY"},
                                           OpenCase{"OpenOrCreateExisting", 2, true, true, "XY23"},
                                           OpenCase{"Truncate", 3, true, true, "XY"},
                                           OpenCase{"TruncateAbsent", 3, false, false, ""},
                                           OpenCase{"Append", 4, true, true, "0123XY"},
                                           OpenCase{"AppendAbsent", 4, false, true, "XY"},
                                           OpenCase{"UnknownIsOpenExisting", 9, true, true, "XY23"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RandomAccessFileTest, ReadsAndWritesAtTheKeptOffset) {
    RandomAccessFile file(m_path, RandomAccessFile::OpenOrCreate, RandomAccessFile::ReadWrite, 2);
    ASSERT_TRUE(file.isOpen());
    ASSERT_TRUE(file.write(Binary("abcdef")));
    EXPECT_EQ(file.position(), 6);
    EXPECT_EQ(file.length(), 6);

    Binary out;
    // The second argument selects the base: 0 is the start, 1 the current offset, 2 the end.
    ASSERT_TRUE(file.seek(1, 0));
    ASSERT_TRUE(file.read(out, 2));
    EXPECT_EQ(out, Binary("bc"));
    // The read of two bytes left the offset at 3, so this moves it to 4, where "ef" remains.
    ASSERT_TRUE(file.seek(1, 1));
    // Asking for more than is left succeeds and returns what there is.
    ASSERT_TRUE(file.read(out, 100));
    EXPECT_EQ(out, Binary("ef"));
    ASSERT_TRUE(file.seek(-3, 2));
    EXPECT_EQ(file.position(), 3);
    // 6 - 7 would be -1; the seek is refused and the offset stays at 3.
    EXPECT_FALSE(file.seek(-7, 2));  // before the start
    EXPECT_EQ(file.position(), 3);

    ASSERT_TRUE(file.readAt(out, 0, 3));
    EXPECT_EQ(out, Binary("abc"));
    // Replaces the "f" at offset 5, which is why the later read from 3 gives "deZ".
    ASSERT_TRUE(file.writeAt(Binary("Z"), 5));
    EXPECT_EQ(file.position(), 3);  // explicit offsets leave it alone
    ASSERT_TRUE(file.read(out, 0));
    EXPECT_TRUE(out.isEmpty());
    ASSERT_TRUE(file.read(out, 10));
    EXPECT_EQ(out, Binary("deZ"));

    EXPECT_TRUE(file.read(out, 10));  // at the end: nothing, but not past it
    EXPECT_TRUE(out.isEmpty());
    // Seeking beyond the end is allowed, but reading there fails, while reading exactly at the end
    // succeeds with nothing.
    ASSERT_TRUE(file.seek(10, 0));
    EXPECT_FALSE(file.read(out, 1));  // past the end
    EXPECT_FALSE(file.read(out, -1));
    EXPECT_TRUE(file.flush());
}

TEST_F(RandomAccessFileTest, SetLengthTruncatesExtendsAndPullsTheOffsetBack) {
    RandomAccessFile file(m_path, RandomAccessFile::OpenOrCreate, RandomAccessFile::ReadWrite, 2);
    ASSERT_TRUE(file.write(Binary("abcdef")));
    // The offset was 6 after the write and would lie beyond the new end, so it is pulled back to
    // 2. Growing the file afterwards leaves it there.
    ASSERT_TRUE(file.setLength(2));
    EXPECT_EQ(file.length(), 2);
    EXPECT_EQ(file.position(), 2);
    ASSERT_TRUE(file.setLength(4));
    EXPECT_EQ(file.position(), 2);
    // The added bytes are zeros. The explicit length 4 is needed because a C string would end at
    // the first of them.
    EXPECT_EQ(File::readFile(m_path), Binary(std::string("ab\0\0", 4)));
    EXPECT_FALSE(file.setLength(-1));
}

// Offsets and lengths are 64 bits wide on every target, 32-bit ones included (where the C library's
// off_t is 32 bits unless the build asks for large files). The file is sparse: it takes no space.
TEST_F(RandomAccessFileTest, LengthsAndOffsetsReachPastFourGibibytes) {
    constexpr int64_t kLength = (int64_t{5} << 30) + 6;
    RandomAccessFile file(m_path, RandomAccessFile::OpenOrCreate, RandomAccessFile::ReadWrite, 2);
    ASSERT_TRUE(file.setLength(kLength));
    EXPECT_EQ(file.length(), kLength);
    ASSERT_TRUE(file.writeAt(Binary("tail"), kLength - 4));
    Binary out;
    ASSERT_TRUE(file.readAt(out, kLength - 6, 10));
    EXPECT_EQ(out, Binary(std::string("\0\0tail", 6)));
    ASSERT_TRUE(file.seek(0, 2));
    EXPECT_EQ(file.position(), kLength);
}

TEST_F(RandomAccessFileTest, AccessIsEnforced) {
    ASSERT_TRUE(File::writeFile(m_path, Binary("data")));
    RandomAccessFile reader(m_path, RandomAccessFile::OpenExisting, RandomAccessFile::Read, 2);
    ASSERT_TRUE(reader.isOpen());
    EXPECT_FALSE(reader.write(Binary("x")));
    // A refused write does not move the offset.
    EXPECT_EQ(reader.position(), 0);

    // The reader is still open here. Both pass 2 as the share value, so neither open blocks the
    // other.
    RandomAccessFile writer(m_path, RandomAccessFile::OpenExisting, RandomAccessFile::Write, 2);
    ASSERT_TRUE(writer.isOpen());
    Binary out;
    EXPECT_FALSE(writer.read(out, 4));

    RandomAccessFile bad(m_path, RandomAccessFile::OpenExisting, 0, 2);
    EXPECT_FALSE(bad.isOpen());
}

TEST_F(RandomAccessFileTest, ClosedFileFailsEverything) {
    // The file was never created and this mode does not create it, so the object starts out
    // closed.
    RandomAccessFile file(m_path, RandomAccessFile::OpenExisting, RandomAccessFile::ReadWrite, 2);
    ASSERT_FALSE(file.isOpen());
    Binary out;
    EXPECT_FALSE(file.read(out, 1));
    EXPECT_FALSE(file.readAt(out, 0, 1));
    EXPECT_FALSE(file.write(Binary("x")));
    EXPECT_FALSE(file.writeAt(Binary("x"), 0));
    EXPECT_FALSE(file.flush());
    EXPECT_FALSE(file.seek(0, 0));
    EXPECT_FALSE(file.setLength(0));
    // These two return numbers and have no failure value, so 0 from a closed file looks the same
    // as 0 from an empty one; isOpen tells them apart.
    EXPECT_EQ(file.length(), 0);
    EXPECT_EQ(file.position(), 0);
}

constexpr int R = RandomAccessFile::Read, W = RandomAccessFile::Write, RW = RandomAccessFile::ReadWrite;

// Describes two opens of one file that overlap in time. The first must succeed in all rows;
// secondOpens says whether the other may join it.
struct LockCase {
    const char* name;
    int firstAccess, firstShare;
    int secondAccess, secondShare;
    bool secondOpens;
};

class RandomAccessFileLockTest : public RandomAccessFileTest,
                                 public ::testing::WithParamInterface<LockCase> {};

TEST_P(RandomAccessFileLockTest, WritersExcludeEachOtherAtOnce) {
    const LockCase& c = GetParam();
    ASSERT_TRUE(File::writeFile(m_path, Binary("keep")));
    RandomAccessFile first(m_path, RandomAccessFile::OpenExisting, c.firstAccess, c.firstShare);
    ASSERT_TRUE(first.isOpen());
    {
        // A second writer asks to empty the file, so a refusal that came after the truncation
        // would be noticed. The lock has to be obtained first and the content cut afterwards.
        const int mode =
            c.secondAccess == R ? RandomAccessFile::OpenExisting : RandomAccessFile::TruncateExisting;
        // The first object stays open on this same thread, so an open that waited for the lock
        // would never return; refusal must be immediate.
        RandomAccessFile second(m_path, mode, c.secondAccess, c.secondShare);
        EXPECT_EQ(second.isOpen(), c.secondOpens);
    }
    if (!c.secondOpens) {
        EXPECT_EQ(File::readFile(m_path), Binary("keep"));  // the loser empties nothing
    }
}

// With share value 0 a reader conflicts with a writer in either order. With 1 a reader tolerates a
// writer and other readers, but a writer still keeps out a second one. With 2 a writer opens
// despite the lock that the first holds.
INSTANTIATE_TEST_SUITE_P(Rows, RandomAccessFileLockTest,
                         ::testing::Values(LockCase{"WriterThenWriter", W, 1, W, 1, false},
                                           LockCase{"WriterThenExclusiveReader", RW, 1, R, 0, false},
                                           LockCase{"WriterThenSharingReader", W, 1, R, 1, true},
                                           LockCase{"ReadersShare", R, 1, R, 1, true},
                                           LockCase{"ExclusiveReaderThenWriter", R, 0, W, 1, false},
                                           LockCase{"UnlockedWriterIgnoresLocks", W, 1, W, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RandomAccessFileTest, LockIsReleasedOnClose) {
    {
        RandomAccessFile first(m_path, RandomAccessFile::OpenOrCreate, RandomAccessFile::Write, 1);
        ASSERT_TRUE(first.isOpen());
        // The same call succeeds after the block, so the open writer is the cause of this refusal
        // and closing it is what frees the file.
        EXPECT_FALSE(File::appendFile(m_path, Binary("x")));  // appendFile is a writer too
    }
    EXPECT_TRUE(File::appendFile(m_path, Binary("x")));
}

}  // namespace
