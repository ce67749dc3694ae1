// Hostile start configurations at the exported functions: huge, deeply nested, malformed, NUL-bearing
// or wrongly typed. Each start returns a documented code with its text, and the session stays usable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SdkTestSupport.h"
#include "jx/core/Binary.h"
#include "protect.h"

namespace {

const char* const kInvalidConfig = "[SDK] Invalid config JSON";

class ProtectHostileConfigTest : public sdktest::ExportedFunctionsTest {
  protected:
    // Starts with config and checks that the result and the error text agree; a session that started
    // is stopped again. The launcher's access key is kept for the caller.
    void startAndStop(const std::string& config, int expected, const std::string& label) {
        sdktest::LauncherScript script;
        sdktest::ScriptedFactory factory(&script);
        const int code = protect_start(config.c_str());
        EXPECT_EQ(expected, code) << label;
        const std::string error = saneError(label);
        if (code == PROTECT_OK) {
            EXPECT_EQ("", error) << label;
            EXPECT_EQ(1, script.created.load()) << label;
            m_accessKey = script.args.launch.accessKey.utf8();
        } else if (code == PROTECT_ERR_INVALID_CONFIG) {
            EXPECT_EQ(kInvalidConfig, error) << label;
            EXPECT_EQ(0, script.created.load()) << label;
        }
        EXPECT_EQ(0, protect_stop()) << label;
        EXPECT_EQ(script.created.load(), script.destroyed.load()) << label;
        EXPECT_EQ("", saneError(label));
    }

    // protect_error never returns null, and what it returns is short, valid UTF-8.
    static std::string saneError(const std::string& label) {
        const char* text = protect_error();
        if (!text) {
            ADD_FAILURE() << label << ": protect_error returned null";
            return std::string();
        }
        const size_t length = std::strlen(text);
        EXPECT_LT(length, 4096u) << label;
        jx::core::String decoded;
        EXPECT_TRUE(jx::core::fromUtf8(jx::core::Binary(std::string(text, length)), decoded)) << label;
        return std::string(text, length);
    }

    std::string m_accessKey;
};

std::string repeated(const std::string& part, size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

// 64 MiB behaves the same, but a debug build with the sanitizers needs minutes to read it.
constexpr size_t kHuge = 4u << 20;
constexpr size_t kDeep = 100000;

TEST_F(ProtectHostileConfigTest, HugeTextsAreReadOrRefusedWhole) {
    // A huge key is only text to the library; the service would be the one to refuse it.
    startAndStop(R"({"access_key":")" + std::string(kHuge, 'k') + R"("})", PROTECT_OK, "huge key");
    EXPECT_EQ(kHuge, m_accessKey.size());

    const struct {
        const char* label;
        std::string config;
        int expected;
    } rows[] = {
        {"huge number", R"({"access_key":"k","log_enabled":)" + std::string(kHuge, '9') + "}", PROTECT_OK},
        {"huge white space", R"({"access_key":"k")" + std::string(kHuge, ' ') + "}", PROTECT_OK},
        {"huge unterminated text", R"({"access_key":")" + std::string(kHuge, 'k'),
         PROTECT_ERR_INVALID_CONFIG},
        {"huge text of no JSON", std::string(kHuge, 'z'), PROTECT_ERR_INVALID_CONFIG},
    };
    for (const auto& row : rows)
        startAndStop(row.config, row.expected, row.label);
}

TEST_F(ProtectHostileConfigTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const struct {
        const char* label;
        std::string config;
        int expected;
    } rows[] = {
        {"deep arrays, closed",
         R"({"access_key":"k","other":)" + repeated("[", kDeep) + repeated("]", kDeep) + "}",
         PROTECT_ERR_INVALID_CONFIG},
        {"deep objects, open", repeated(R"({"a":)", kDeep), PROTECT_ERR_INVALID_CONFIG},
        {"deep mixed, closed", repeated(R"({"a":[)", kDeep) + repeated("]}", kDeep),
         PROTECT_ERR_INVALID_CONFIG},
        {"deep as the access key", R"({"access_key":)" + repeated("[", kDeep), PROTECT_ERR_INVALID_CONFIG},
        // Nesting an ordinary document could need is still read.
        {"moderate nesting", R"({"access_key":"k","other":)" + repeated("[", 100) + repeated("]", 100) + "}",
         PROTECT_OK},
    };
    for (const auto& row : rows)
        startAndStop(row.config, row.expected, row.label);
}

TEST_F(ProtectHostileConfigTest, MalformedUtf8IsRefused) {
    const struct {
        const char* label;
        std::string bytes;  // put in the access key's text
    } rows[] = {
        {"stray continuation byte", "\x80"},    {"byte never in UTF-8", "\xff"},
        {"truncated sequence", "\xe4\xb8"},     {"truncated at the end", "\xc3"},
        {"overlong slash", "\xc0\xaf"},         {"encoded surrogate", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"}, {"five-byte form", "\xf8\x88\x80\x80\x80"},
    };
    for (const auto& row : rows) {
        startAndStop(R"({"access_key":"k)" + row.bytes + R"("})", PROTECT_ERR_INVALID_CONFIG, row.label);
        // Outside any text as well.
        startAndStop(R"({"access_key":"k"})" + row.bytes, PROTECT_ERR_INVALID_CONFIG, row.label);
    }
    startAndStop(R"({"access_key":"密钥"})", PROTECT_OK, "valid multi-byte text");
    EXPECT_EQ("密钥", m_accessKey);
}

TEST_F(ProtectHostileConfigTest, EscapedNulsAndSurrogatesStayInsideTheirText) {
    startAndStop(R"({"access_key":"ab\u0000cd"})", PROTECT_OK, "NUL inside the key");
    EXPECT_EQ(std::string("ab\0cd", 5), m_accessKey);
    startAndStop(R"({"access_key\u0000":"shadow","access_key":"k"})", PROTECT_OK, "NUL in a member name");
    EXPECT_EQ("k", m_accessKey);
    startAndStop(R"({"access_key":"k","log_enabled":"\u0000true"})", PROTECT_OK, "NUL in a switch");
    // A lone surrogate cannot be written back as UTF-8; the key becomes the empty text.
    startAndStop(R"({"access_key":"\ud800"})", PROTECT_OK, "lone surrogate");
    startAndStop(R"({"access_key":"\u12"})", PROTECT_ERR_INVALID_CONFIG, "short escape");
    startAndStop(R"({"access_key":"\uZZZZ"})", PROTECT_ERR_INVALID_CONFIG, "escape of no hex digits");
    startAndStop(R"({"access_key":"\q"})", PROTECT_ERR_INVALID_CONFIG, "unknown escape");
}

// Every key read with every kind of value: the conversions are lenient, so each start goes ahead.
TEST_F(ProtectHostileConfigTest, WrongTypesForEveryKeyAreReadLeniently) {
    const char* const keys[] = {"access_key", "log_enabled", "lifecycle_keep_enabled", "fast_tick_enabled"};
    const char* const values[] = {
        "null",
        "[]",
        "{}",
        R"([1,"x",{"a":null}])",
        R"({"access_key":"inner"})",
        "1.5",
        "-1",
        "-0",
        "1e308",
        "1e99999",
        "99999999999999999999999999",
        "-99999999999999999999999999",
        "0.0000000000000000000001",
        "\"\"",
        "true",
        "false",
        R"("TRUE")",
        R"("1")",
        R"("\u0000")",
    };
    for (const char* key : keys) {
        for (const char* value : values) {
            const std::string config = std::string(R"({"access_key":"k",")") + key + R"(":)" + value + "}";
            startAndStop(config, PROTECT_OK, config);
        }
    }
    // A key given twice: the later one counts.
    startAndStop(R"({"access_key":"first","access_key":"second"})", PROTECT_OK, "key given twice");
    EXPECT_EQ("second", m_accessKey);
}

}  // namespace
