/*
 * Checks the conversion between UTF-8 bytes and strings of 32-bit characters in both directions.
 * Valid input must survive unchanged, and a single bad sequence or character makes the whole
 * conversion fail with an empty result.
 */
#include <gtest/gtest.h>

#include <string>

#include "jx/core/Binary.h"

using jx::core::Binary;
using jx::core::String;

TEST(Utf8, DecodesWellFormedInput) {
    // Covers sequences of one to four bytes up to the highest code point. The last row passes its
    // lengths explicitly, since a plain literal would end at the embedded zero.
    struct Row {
        std::string bytes;
        std::u32string text;
    } rows[] = {
        {"ab", U"ab"},
        {"", U""},
        {"\xC3\xA9", U"\u00E9"},
        {"\xE2\x82\xAC", U"\u20AC"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(jx::core::fromUtf8(Binary(row.bytes)).str(), row.text);
        EXPECT_EQ(jx::core::toUtf8(String(row.text)).toStdString(), row.bytes);
    }
}

TEST(Utf8, RejectsMalformedInputWhole) {
    const char* rows[] = {
        "\xC3",              // truncated
        "a\xE2\x82",         // truncated at the end
        "\xC0\xAF",          // overlong "/"
        "\xE0\x80\xAF",      // overlong
        "\xF0\x80\x80\xAF",  // overlong
        "\xED\xA0\x80",      // surrogate U+D800
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF8\x88\x80\x80\x80",
        "\x80",  // stray continuation
        "ok\xFF",
        "\xC3\x28",  // bad continuation
    };
    for (const char* bytes : rows) {
        String out("stale");
        EXPECT_FALSE(jx::core::fromUtf8(Binary(bytes), out)) << bytes;
        // Failure clears the old output, and valid leading text such as "ok" is not delivered
        // either.
        EXPECT_TRUE(out.isEmpty());
        EXPECT_TRUE(jx::core::fromUtf8(Binary(bytes)).isEmpty());
    }
}

TEST(Utf8, RefusesCharactersThatAreNotScalarValues) {
    // Both ends of the surrogate range and the first value above U+10FFFF. The valid 'a' in front
    // would show up if partial output were left behind.
    for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
        const String text(std::u32string{U'a', c});
        Binary out("stale");
        EXPECT_FALSE(jx::core::toUtf8(text, out));
        EXPECT_TRUE(out.isEmpty());
        EXPECT_TRUE(jx::core::toUtf8(text).isEmpty());
        EXPECT_TRUE(text.utf8().empty());
    }
}
