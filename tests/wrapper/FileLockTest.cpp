#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "jx/core/File.h"
#include "sdk/SdkTestSupport.h"
#include "tunnel_wrapper/FileLock.h"

using jx::core::Binary;
using jx::core::File;
using jx::core::String;

namespace {

class FileLockTest : public testing::Test {
  protected:
    String path() const { return m_dir.str() + "/storage/k.lock"; }
    sdktest::TempDir m_dir;
};

TEST_F(FileLockTest, OneHolderAtATimeAndTheFileLivesWhileHeld) {
    tunnel::FileLock first(path());
    tunnel::FileLock second(path());
    ASSERT_TRUE(first.tryLock());
    // The lock is not recursive: a second call fails even for the holder, and the holder keeps it.
    EXPECT_FALSE(first.tryLock());
    EXPECT_FALSE(second.tryLock());
    EXPECT_EQ(first.owner(), jx::core::fromUtf8(File::readFile(path())));

    struct stat file {};
    ASSERT_EQ(0, ::stat(path().utf8().c_str(), &file));
    EXPECT_EQ(0600u, file.st_mode & 0777);

    first.unlock();
    EXPECT_FALSE(first.isLocked());
    EXPECT_FALSE(File::readFile(path()).length() > 0);
    ASSERT_TRUE(second.tryLock());
    EXPECT_EQ(second.owner(), jx::core::fromUtf8(File::readFile(path())));
}

TEST_F(FileLockTest, FileLeftByADeadHolderDoesNotBlock) {
    File::makeDirectories(m_dir.str() + "/storage");
    // Nobody holds an advisory lock on this file, so its old text must be overwritten with the new
    // owner's.
    ASSERT_TRUE(File::writeFile(path(), Binary("0123456789abcdef0123456789abcdef")));
    tunnel::FileLock lock(path());
    ASSERT_TRUE(lock.tryLock());
    EXPECT_EQ(lock.owner(), jx::core::fromUtf8(File::readFile(path())));
}

// Replaces the lock file between taking the advisory lock and checking the path, as a holder that
// unlocks (deletes) and a third instance that creates a new file at that moment would.
class RacedFileLock : public tunnel::FileLock {
  public:
    RacedFileLock(const String& path, int races) : FileLock(path), m_races(races) {}
    int races() const { return m_races; }

  protected:
    void afterLocked() override {
        if (m_races == 0)
            return;
        // Counted down first, so with one race the second attempt finds zero and goes through
        // undisturbed.
        --m_races;
        File::deleteFile(path());
        File::writeFile(path(), Binary("someone else"));
    }

  private:
    int m_races;
};

TEST_F(FileLockTest, LockOnAReplacedFileIsNotTaken) {
    RacedFileLock once(path(), 1);
    ASSERT_TRUE(once.tryLock());  // retried on the file the path names now
    EXPECT_EQ(once.owner(), jx::core::fromUtf8(File::readFile(path())));
    tunnel::FileLock other(path());
    EXPECT_FALSE(other.tryLock());
    once.unlock();

    // Here the retries keep meeting a replaced file, so tryLock() has to give up by itself and
    // hold nothing.
    RacedFileLock always(path(), 1000);
    EXPECT_FALSE(always.tryLock());
    EXPECT_FALSE(always.isLocked());
}

}  // namespace
