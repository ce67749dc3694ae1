// The wrapper's files under faults of the file system or of a hostile neighbour: a symbolic link in
// place of the lock file or of the properties file is never followed, and a lock file that cannot be
// written (a full file system) fails the start with the system's reason and leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ForkTestSupport.h"
#include "jx/core/File.h"
#include "sdk/SdkTestSupport.h"
#include "tunnel_wrapper/EncryptedProperties.h"
#include "tunnel_wrapper/FileLock.h"
#include "tunnel_wrapper/TunnelWrapper.h"

using jx::core::Binary;
using jx::core::File;
using jx::core::String;

namespace {

class StorageFileFaultsTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(File::makeDirectories(storage())); }
    String storage() const { return m_dir.str() + "/storage"; }
    // A file outside the storage that a planted link points at; it must keep its content.
    String victim() const { return m_dir.str() + "/victim"; }
    void plantLink(const String& at) {
        ASSERT_TRUE(File::writeFile(victim(), Binary("a{1}\r\n")));
        ASSERT_EQ(0, ::symlink(victim().utf8().c_str(), at.utf8().c_str()));
    }
    std::string victimText() const { return File::readFile(victim()).toStdString(); }
    bool exists(const String& path) const {
        struct stat info {};
        return ::lstat(path.utf8().c_str(), &info) == 0;
    }

    sdktest::TempDir m_dir;
};

TEST_F(StorageFileFaultsTest, ALinkInPlaceOfTheLockFileIsRefusedNotWrittenThrough) {
    const String path = storage() + "/k.lock";
    plantLink(path);
    tunnel::FileLock lock(path);
    EXPECT_FALSE(lock.tryLock());
    EXPECT_EQ(String("Failed to open lock file: Too many levels of symbolic links"), lock.errorText());
    EXPECT_EQ("a{1}\r\n", victimText());
}

TEST_F(StorageFileFaultsTest, ALinkInPlaceOfThePropertiesIsNeitherReadNorWrittenThrough) {
    const String path = storage() + "/k.cfg";
    plantLink(path);
    tunnel::EncryptedProperties properties(path, "");
    EXPECT_EQ(String(""), properties.get("a"));
    ASSERT_TRUE(properties.set("a", "2"));
    EXPECT_EQ("a{1}\r\n", victimText());
    EXPECT_EQ("a{2}\r\n", File::readFile(path).toStdString());  // a file of its own now
}

// Writes past a file size limit of 0 fail as writes on a full file system do (here with EFBIG), which
// needs neither root nor a small file system. The limit would hold for the whole test process, so it
// is set in a child.
TEST_F(StorageFileFaultsTest, ALockThatCannotBeWrittenSaysWhyAndLeavesNoFile) {
    const String path = storage() + "/k.lock";
    enum Outcome { Ok, Locked, WrongText, FileLeft, WrapperText };
    forktest::Child child([&path, this] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        tunnel::FileLock lock(path);
        if (lock.tryLock())
            return static_cast<int>(Locked);
        if (lock.errorText() != String("Failed to write lock file: File too large"))
            return static_cast<int>(WrongText);
        if (exists(path))
            return static_cast<int>(FileLeft);
        // The wrapper passes the reason on instead of reading it as another instance.
        const String reason("[Wrapper] Failed to write lock file: File too large");
        sdktest::RecordingLog log;
        tunnel::TunnelWrapper wrapper(&log, nullptr, "", m_dir.str(), "k", "", "1.0", false);
        if (wrapper.isRunning() || wrapper.errorText() != reason || !log.contains(reason.utf8()) ||
            exists(tunnel::TunnelWrapper::storageBase(m_dir.str(), "k") + ".lock"))
            return static_cast<int>(WrapperText);
        return static_cast<int>(Ok);
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(Ok, child.wait(10000))
        << "1: locked, 2: wrong text, 3: file left, 4: the wrapper's text or file";
    EXPECT_FALSE(exists(path));
}

}  // namespace
