#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "jx/core/File.h"
#include "sdk/SdkTestSupport.h"
#include "tunnel_launcher/encrypt/Tea.h"
#include "tunnel_wrapper/BuildSettings.h"
#include "tunnel_wrapper/EncryptedProperties.h"

using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::File;
using jx::core::String;

namespace {

class EncryptedPropertiesTest : public testing::Test {
  protected:
    // The storage directory is not there at first: a store that saves here has to create it, and
    // writeFileText() does so for tests that start from an existing file.
    String path() const { return m_dir.str() + "/storage/key.cfg"; }
    std::string fileText() const { return File::readFile(path()).toStdString(); }
    void writeFileText(const Binary& bytes) {
        File::makeDirectories(m_dir.str() + "/storage");
        // A fatal failure here leaves only this helper, not the test that called it.
        ASSERT_TRUE(File::writeFile(path(), bytes));
    }
    sdktest::TempDir m_dir;
};

TEST_F(EncryptedPropertiesTest, PlainFileHoldsBracedEntriesInKeyOrder) {
    tunnel::EncryptedProperties props(path(), "");
    props.set("client.token", "abc{x}");
    props.set("a", "1");
    // The entry set second comes first, because keys are sorted. The store is still alive at this
    // point, so set() itself must have written the file. Braces in the value are not escaped, so
    // reading it back depends on pairing each opening brace with its closing one.
    EXPECT_EQ("a{1}\r\nclient.token{abc{x}}\r\n", fileText());

    const tunnel::EncryptedProperties again(path(), "");
    EXPECT_EQ(String("abc{x}"), again.get("client.token"));
    // A missing key reads as empty text, the same as a key stored with an empty value.
    EXPECT_EQ(String(""), again.get("missing"));
}

TEST_F(EncryptedPropertiesTest, EncipheredFileRoundTripsOnlyUnderItsPassword) {
    {
        tunnel::EncryptedProperties props(path(), "prefix-name");
        props.set("client.token", "t0k3n");
    }
    Binary plain;
    // Deciphering with the cipher functions directly ties the file to the cipher and key
    // derivation, not just to whatever the store can read back itself.
    ASSERT_TRUE(tunnel::teaDecrypt(plain, File::readFile(path()), tunnel::deriveKey("prefix-name")));
    EXPECT_EQ("client.token{t0k3n}\r\n", plain.toStdString());

    EXPECT_EQ(String("t0k3n"), tunnel::EncryptedProperties(path(), "prefix-name").get("client.token"));
    // A wrong password raises no error: the value simply reads as if the key were missing.
    EXPECT_EQ(String(""), tunnel::EncryptedProperties(path(), "other-name").get("client.token"));
}

TEST_F(EncryptedPropertiesTest, AppDirPlaceholderIsReplacedOnReadButKeptInTheFile) {
    tunnel::EncryptedProperties props(path(), "");
    props.set("log", "%APP_DIR%/x");
    EXPECT_EQ(File::applicationDirectory() + "/x", props.get("log"));
    EXPECT_EQ("log{%APP_DIR%/x}\r\n", fileText());

    // A value that must read back as given is refused with the placeholder, and kept without it.
    sdktest::RecordingLog log;
    tunnel::EncryptedProperties literal(path(), "", &log);
    EXPECT_FALSE(literal.setLiteral("client.token", "ab%APP_DIR%"));
    EXPECT_TRUE(log.contains("[Launcher] Property client.token not stored"));
    EXPECT_EQ("log{%APP_DIR%/x}\r\n", fileText());
    EXPECT_TRUE(literal.setLiteral("client.token", "ab%APP-DIR%"));
    EXPECT_EQ(String("ab%APP-DIR%"), tunnel::EncryptedProperties(path(), "").get("client.token"));
}

TEST_F(EncryptedPropertiesTest, ReadsWhatTheFileHolds) {
    // An entry counts only once its outer brace closes, so "b{2" is lost while the entry before it
    // survives. The row "a{1}a{2}" also shows that no line break is needed between entries.
    struct Row {
        const char* name;
        const char* text;
        const char* key;
        const char* value;
    } rows[] = {
        {"unfinished last entry", "a{1}\r\nb{2", "a", "1"},
        {"unfinished entry is dropped", "a{1}\r\nb{2", "b", ""},
        {"empty value kept", "client.token{}\r\n", "client.token", ""},
        {"repeated key keeps the last", "a{1}a{2}", "a", "2"},
        {"nested braces", "a{x{y}z}", "a", "x{y}z"},
    };
    for (const Row& row : rows) {
        writeFileText(Binary(row.text));
        EXPECT_EQ(String(row.value), tunnel::EncryptedProperties(path(), "").get(row.key)) << row.name;
    }
}

// The format has no escapes: an entry that would read back differently (cut short, or taking the
// entries after it) is refused, and the store and its file stay as they were.
TEST_F(EncryptedPropertiesTest, RefusesEntriesThatWouldNotReadBack) {
    // Stored as it is, "ab}c{x" would give client.token{ab}c{x}, which reads back as client.token
    // with "ab" and a second entry c with "x". With "ab{c" the outer brace would never close.
    struct Row {
        const char* name;
        String key;
        String value;
    } rows[] = {
        {"value closing early", "client.token", "ab}c{x"},
        {"value left open", "client.token", "ab{c"},
        {"key with a space", "a b", "1"},
        {"key with a line break", "a\r\nb", "1"},
        {"key with a brace", "a{b", "1"},
    };
    for (const Row& row : rows) {
        // Rewritten for each row, so that no row depends on what the one before it left behind.
        writeFileText(Binary("client.token{t0k3n}\r\n"));
        sdktest::RecordingLog log;
        tunnel::EncryptedProperties props(path(), "", &log);
        EXPECT_FALSE(props.set(row.key, row.value)) << row.name;
        EXPECT_TRUE(log.contains("not stored")) << row.name;
        EXPECT_FALSE(log.contains("ab")) << row.name;  // no secret in the log
        EXPECT_EQ("client.token{t0k3n}\r\n", fileText()) << row.name;
        EXPECT_EQ(String("t0k3n"), props.get("client.token")) << row.name;
        EXPECT_EQ(String("t0k3n"), tunnel::EncryptedProperties(path(), "").get("client.token")) << row.name;
    }
    // A whole new set of entries is refused as one.
    tunnel::EncryptedProperties props(path(), "");
    // The entry "a" would be fine alone, but the lone closing brace in "b" refuses the whole set,
    // so "a" must appear neither in the file nor in memory.
    EXPECT_FALSE(props.save(Dictionary<String>{{"a", "1"}, {"b", "}"}}));
    EXPECT_EQ("client.token{t0k3n}\r\n", fileText());
    EXPECT_EQ(String(""), props.get("a"));
    // Balanced braces and line breaks inside a value read back, so they are kept.
    EXPECT_TRUE(props.set("client.token", "x{y}\r\n{}z"));
    // Brace depth within this value goes 1, 0, 1, 0: it never drops below zero and ends at zero,
    // which is what makes it readable.
    EXPECT_EQ(String("x{y}\r\n{}z"), tunnel::EncryptedProperties(path(), "").get("client.token"));
}

TEST_F(EncryptedPropertiesTest, EmptyTokenStaysAsAKeyWithAnEmptyValue) {
    tunnel::EncryptedProperties props(path(), "pw");
    props.set("client.token", "t");
    // Setting an empty value does not remove the entry; the key stays in the file with nothing
    // between its braces.
    props.set("client.token", "");
    Binary plain;
    ASSERT_TRUE(tunnel::teaDecrypt(plain, File::readFile(path()), tunnel::deriveKey("pw")));
    EXPECT_EQ("client.token{}\r\n", plain.toStdString());
}

TEST_F(EncryptedPropertiesTest, FileIsReplacedWholeAndOwnerOnly) {
    writeFileText(Binary("old{value}\r\n"));
    ::chmod(path().utf8().c_str(), 0644);
    tunnel::EncryptedProperties props(path(), "");
    Dictionary<String> entries;
    entries.set("n", "1");
    // save() replaces the full set of entries instead of merging, so the "old" entry must be gone
    // afterwards.
    props.save(entries);
    EXPECT_EQ("n{1}\r\n", fileText());

    struct stat file {};
    ASSERT_EQ(0, ::stat(path().utf8().c_str(), &file));
    // The file had mode 0644 before the save, so the old mode must not carry over to the new
    // content.
    EXPECT_EQ(0600u, file.st_mode & 0777);
    // Nothing but the store itself is left beside it.
    EXPECT_EQ(0, std::system(("test $(ls -A '" + m_dir.path() + "/storage' | wc -l) -eq 1").c_str()));
}

TEST_F(EncryptedPropertiesTest, NewStorageDirectoryIsOwnerOnly) {
    tunnel::EncryptedProperties props(path(), "pw");
    props.set("client.token", "t");
    struct stat dir {};
    ASSERT_EQ(0, ::stat((m_dir.path() + "/storage").c_str(), &dir));
    // Only set() can have created this directory, as the test never calls writeFileText().
    EXPECT_EQ(0700u, dir.st_mode & 0777);
}

}  // namespace

namespace {

TEST(EncryptedPropertiesPassword, IsThePrefixAndTheFileBaseName) {
    const String prefix = tunnel::propertiesPrefix();
    EXPECT_EQ(15, prefix.count());
    // Both slash and backslash end the directory part, whatever the platform. Only the last
    // extension is cut, so "name.x.cfg" gives "name.x", and a dot in a directory name does not
    // count.
    struct Row {
        const char* path;
        const char* name;
    } rows[] = {
        {"/a/storage/0123abcd.cfg", "0123abcd"},
        {"C:\\a\\storage\\0123abcd.cfg", "0123abcd"},
        {"/a.b/name.x.cfg", "name.x"},
        {"plain", "plain"},
    };
    for (const Row& row : rows) {
        // The directory plays no part, so a file moved elsewhere keeps its password, while a
        // renamed one gets another.
        EXPECT_EQ(prefix + row.name, tunnel::EncryptedProperties::passwordFor(row.path)) << row.path;
    }
}

}  // namespace
