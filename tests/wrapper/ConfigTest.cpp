#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "DeathTestSupport.h"
#include "jx/core/Assert.h"
#include "jx/core/Exception.h"
#include "jx/core/File.h"
#include "jx/core/Json.h"
#include "sdk/SdkTestSupport.h"
#include "tunnel_launcher/encrypt/Tea.h"
#include "tunnel_wrapper/BuildSettings.h"
#include "tunnel_wrapper/Config.h"

using jx::core::Any;
using jx::core::Array;
using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::String;

namespace {

// The text the build would embed for this JSON.
String embed(const char* json) {
    Binary cipher;
    // The key comes from configSeed(), so Config can decipher the result with the built-in seed. A
    // fatal ASSERT cannot be used here, because the function returns a value.
    EXPECT_TRUE(tunnel::teaEncrypt(cipher, Binary(json), tunnel::deriveKey(tunnel::configSeed())));
    return Binary::toBase64(cipher);
}

TEST(Config, EmbeddedTextDecodesToTheServiceConfiguration) {
    Dictionary<Any> expected;
    ASSERT_TRUE(jx::core::fromJson(jx::core::fromUtf8(jx::core::File::readFile(PROTECT_TEST_SERVICE_CONFIG)),
                                   expected));

    const tunnel::Config config(tunnel::embeddedConfigText());
    EXPECT_EQ(expected["u"].toString(), config.apiUrl());
    EXPECT_EQ(expected["e"].toString(), config.encryptorChain());
    const Array<Any>& groups = expected["h"].cast<Array<Any>>();
    ASSERT_EQ(groups.count(), config.hostGroups().count());
    EXPECT_EQ(groups[0].cast<Array<Any>>()[0].toString(), config.hostGroups()[0][0]);
}

TEST(Config, HostGroupsSkipNonArraysAndTakeTexts) {
    // Three entries under "h" give two groups: the text "loose" is dropped, while the empty array
    // stays as an empty group. The number 7 comes out as the text "7".
    const tunnel::Config config(
        embed(R"j({"u":"https://api.example:8443/api","h":[["a.example",7],"loose",[]],"e":"tea(x)"})j"));
    const Array<Array<String>> groups = config.hostGroups();
    ASSERT_EQ(2, groups.count());
    ASSERT_EQ(2, groups[0].count());
    EXPECT_EQ(String("a.example"), groups[0][0]);
    EXPECT_EQ(String("7"), groups[0][1]);
    EXPECT_TRUE(groups[1].isEmpty());
}

TEST(Config, MissingKeysReadAsEmptyButHostsMustBeAnArray) {
    const tunnel::Config config(embed(R"j({"h":"not an array"})j"));
    EXPECT_EQ(String(), config.apiUrl());
    EXPECT_EQ(String(), config.encryptorChain());
    EXPECT_THROW(config.hostGroups(), jx::core::BadAnyCastException);
}

TEST(ConfigDeathTest, BrokenEmbeddedTextEndsTheProcess) {
    jx::test::useThreadsafeDeathTests();
    struct Row {
        const char* name;
        String text;
        const char* report;
    } rows[] = {
        {"not enciphered", Binary::toBase64(Binary("12345678")), "Bad config data"},
        {"not an object", embed("[1,2]"), "Bad config format"},
    };
    for (const Row& row : rows) {
        EXPECT_EXIT(
            {
                jx::core::setAssertHandler(jx::core::consoleAssertHandler);
                tunnel::Config(row.text).apiUrl();
            },
            testing::ExitedWithCode(255), "")
            << row.name;
    }
}

// The build's own check of the configuration, run the way the build runs it.
class BuildCheck : public testing::Test {
  protected:
    int check(const std::string& json, const std::string& extra = "") {
        const std::string file = m_dir.path() + "/service.json";
        // The stream is a temporary that closes at the end of this statement, so the JSON is on
        // disk before the command reads it.
        std::ofstream(file) << json;
        // CMake needs the -D definitions before -P to see them in the script, so extra goes
        // between the two. It reaches the shell as it stands, which is why the row with a
        // semicolon brings its own quotes.
        const std::string command = std::string(PROTECT_TEST_CMAKE) + " -DCONFIG_FILE=" + file + " " + extra +
                                    " -P " + PROTECT_TEST_CHECK_SCRIPT + " > " + m_dir.path() +
                                    "/out.txt 2>&1";
        return std::system(command.c_str());
    }
    sdktest::TempDir m_dir;
};

TEST_F(BuildCheck, AcceptsGoodAndRefusesBadConfigurations) {
    const std::string good = R"j({"u":"https://api.example/api","h":[["a","b"],[]],"e":"tea(x)"})j";
    // The seed rows mark the limit: 10 characters are refused and 11 accepted. The
    // 127.0.0.1.evil.example row shows that the host must match as a whole, not by its beginning.
    struct Row {
        const char* name;
        std::string json;
        std::string extra;
        bool accepted;
    } rows[] = {
        {"https anywhere", good, "", true},
        {"http on 127.0.0.1", R"j({"u":"http://127.0.0.1:18080/api","h":[],"e":""})j", "", true},
        {"http on localhost", R"j({"u":"http://localhost/api","h":[["x"]],"e":"tea"})j", "", true},
        {"http elsewhere", R"j({"u":"http://api.example/api","h":[],"e":""})j", "", false},
        {"http on 127-like name", R"j({"u":"http://127.0.0.1.evil.example/","h":[],"e":""})j", "", false},
        {"ftp", R"j({"u":"ftp://api.example/","h":[],"e":""})j", "", false},
        {"h not an array", R"j({"u":"https://a/","h":"a","e":""})j", "", false},
        {"h with a text group", R"j({"u":"https://a/","h":["a"],"e":""})j", "", false},
        {"h with a number host", R"j({"u":"https://a/","h":[["a",1]],"e":""})j", "", false},
        {"e missing", R"j({"u":"https://a/","h":[]})j", "", false},
        {"not an object", "[]", "", false},
        {"seed of 10", good, "-DSEED=0123456789", false},
        {"seed of 11", good, "-DSEED=0123456789a", true},
        {"prefix with a semicolon", good, "-DPREFIX=\"0123456789abcd;\"", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.accepted, check(row.json, row.extra) == 0) << row.name;
    }
}

}  // namespace
