/*
 * Checks the hex and Base64 conversions of Binary in both directions. Writing is strict about
 * form, while reading never reports an error: text of a wrong length gives an empty result and
 * unknown digits count as 0. The last test joins both directions by sending the same data through
 * each pair of functions.
 */
#include <gtest/gtest.h>

#include <vector>

#include "jx/core/Binary.h"

using jx::core::Binary;
using jx::core::String;

namespace {

Binary bytes(std::vector<uint8_t> b) {
    return Binary(std::move(b));
}

}  // namespace

TEST(Hex, WritesUpperCaseHighNibbleFirst) {
    EXPECT_EQ(Binary::toHex(bytes({0x00, 0xAB, 0xFF})).utf8(), "00ABFF");
    EXPECT_EQ(Binary::toHex(Binary()).utf8(), "");
}

TEST(Hex, ReadsLeniently) {
    // Digits are taken in pairs, high nibble first, so in "1g" the 1 gives 0x10 and the g adds 0.
    struct Row {
        const char* text;
        std::vector<uint8_t> expected;
    } rows[] = {
        {"00abff", {0x00, 0xAB, 0xFF}},
        {"00ABff", {0x00, 0xAB, 0xFF}},
        {"abc", {}},     // odd length
        {"zz", {0x00}},  // non-digits count as 0
        {"1g", {0x10}},
        {"", {}},
        {"\xC3\xA9", {0x00}},  // one non-ASCII character is two UTF-8 bytes, both non-digits
    };
    for (const auto& row : rows)
        EXPECT_EQ(Binary::fromHex(row.text).bytes(), row.expected) << row.text;
}

TEST(Base64, WritesPaddedStandardAlphabet) {
    struct Row {
        const char* plain;
        const char* encoded;
    } rows[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Binary::toBase64(Binary(row.plain)).utf8(), row.encoded) << row.plain;
    // These bits split into 62, 63 and 60, which covers the two non-alphanumeric digits "+" and
    // "/" as well as one padding sign.
    EXPECT_EQ(Binary::toBase64(bytes({0xFB, 0xFF})).utf8(), "+/8=");
}

TEST(Base64, ReadsByLengthRules) {
    // In "-_8=" the first two digits read as 0 and "8" is 60, so the bits 000000 000000 1111 make
    // 0x00 and 0x0F.
    struct Row {
        const char* text;
        std::vector<uint8_t> expected;
    } rows[] = {
        {"YWJj", {'a', 'b', 'c'}},
        {"YWI=", {'a', 'b'}},
        {"YQ==", {'a'}},
        {"YWI", {}},  // not a multiple of 4
        {"", {}},
        {"====", {}},
        {"+/8=", {0xFB, 0xFF}},
        {"-_8=", {0x00, 0x0F}},  // URL-safe digits are not in the alphabet: they read as 0
    };
    for (const auto& row : rows)
        EXPECT_EQ(Binary::fromBase64(row.text).bytes(), row.expected) << row.text;
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<uint8_t>(i));
    // Lengths 250 to 256 meet all three remainders modulo 3, hence no, one and two padding signs;
    // the last length holds all 256 byte values.
    for (size_t n = 250; n <= 256; ++n) {
        Binary data(all.data(), static_cast<int>(n));
        EXPECT_EQ(Binary::fromBase64(Binary::toBase64(data)), data) << n;
        EXPECT_EQ(Binary::fromHex(Binary::toHex(data)), data) << n;
    }
}
