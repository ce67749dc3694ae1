/*
 * Checks the conversions between numbers and text for the four integer widths and for double,
 * together with the double comparison helpers. Formatting is exact for integers and rounded for
 * doubles. Parsing does not report errors: it takes the usable part of the text and gives 0 when
 * there is none. Decimal parsing saturates at 64 bits, and the narrower types then keep the low
 * bits of that result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "jx/core/Number.h"

using jx::core::Double;
using jx::core::Int16;
using jx::core::Int32;
using jx::core::Int64;
using jx::core::Int8;
using jx::core::String;

TEST(NumberText, FormatsIntegersAtEveryWidth) {
    EXPECT_EQ(Int8::format(-128).utf8(), "-128");
    EXPECT_EQ(Int16::format(32767).utf8(), "32767");
    // The smallest value is the hard case at each width, because its magnitude does not fit the
    // same signed type.
    EXPECT_EQ(Int32::format(INT32_MIN).utf8(), "-2147483648");
    EXPECT_EQ(Int64::format(INT64_MAX).utf8(), "9223372036854775807");
    EXPECT_EQ(Int64::format(INT64_MIN).utf8(), "-9223372036854775808");
    EXPECT_EQ(Int32::format(0).utf8(), "0");
}

// Negative values are written as a minus and the magnitude, not as two's complement: -255 gives
// "-ff", not "ffffff01".
TEST(NumberText, FormatsHexAsSignAndMagnitude) {
    EXPECT_EQ(Int32::formatHex(-1).utf8(), "-1");
    EXPECT_EQ(Int32::formatHex(-255).utf8(), "-ff");
    EXPECT_EQ(Int32::formatHex(0xABCDEF).utf8(), "abcdef");
    EXPECT_EQ(Int32::formatHex(INT32_MIN).utf8(), "-80000000");
    EXPECT_EQ(Int8::formatHex(-128).utf8(), "-80");
    EXPECT_EQ(Int64::formatHex(INT64_MIN).utf8(), "-8000000000000000");
}

struct ParseRow {
    const char* text;
    int64_t value;
};

TEST(NumberText, ParsesDecimal64WithSaturation) {
    // Leading blanks and one sign are accepted, then digits up to the first other character. In "
    // - 5" a blank follows the sign, so no digit is found and the result is 0.
    const ParseRow rows[] = {
        {"42", 42},
        {"  \t-17xyz", -17},
        {"+8", 8},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {" - 5", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"99999999999999999999999", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Int64::parse(row.text), row.value) << row.text;
}

TEST(NumberText, NarrowParsesKeepTheLowBits) {
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1. Likewise 200 in 8 bits is 200 - 256 = -56.
    // Narrow types wrap; they do not saturate.
    EXPECT_EQ(Int32::parse("4294967297"), 1);
    EXPECT_EQ(Int32::parse("2147483648"), INT32_MIN);
    EXPECT_EQ(Int16::parse("65535"), -1);
    EXPECT_EQ(Int8::parse("200"), -56);
    EXPECT_EQ(Int8::parse("-128"), -128);
}

TEST(NumberText, ParsesHexRightToLeft) {
    // Scanning from the right ends at the first character that is no hex digit, so "0x1F" needs no
    // special prefix. In "a-b" it takes b = 11 and ends at the minus, which negates only at the
    // front, as in "-1f".
    const ParseRow rows[] = {
        {"ff", 255}, {"0x1F", 31}, {"-1f", -31},     {"", 0},  {"-1", -1},
        {"zz", 0},   {"a-b", 11},  {"FfFf", 0xFFFF}, {"-", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Int64::parseHex(row.text), row.value) << row.text;
    EXPECT_EQ(Int32::parseHex("-1"), -1);
    EXPECT_EQ(Int8::parseHex("ff"), -1);
    EXPECT_EQ(Int32::parseHex("100000001"), 1);
}

TEST(NumberText, FormatsDoubles) {
    // Six significant digits are kept, so 1234567 is rounded to 1.23457e+06 and this text would
    // not parse back to the same value.
    struct Row {
        double value;
        const char* text;
    } rows[] = {
        {0.1, "0.1"},
        {0.00001, "1e-05"},
        {0.5, "0.5"},
        {3.0, "3"},
        {1e20, "1e+20"},
        {123456.0, "123456"},
        {1234567.0, "1.23457e+06"},
        {-2.5, "-2.5"},
        {Double::POSITIVE_INFINITY, "inf"},
        {Double::NEGATIVE_INFINITY, "-inf"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Double::format(row.value).utf8(), row.text) << row.text;
    // The requested number of decimals is kept, trailing zeros included; with 0 the point
    // disappears too.
    EXPECT_EQ(Double::formatFixed(1.5, 2).utf8(), "1.50");
    EXPECT_EQ(Double::formatFixed(2.0, 0).utf8(), "2");
    // The 36-character buffer bounds even the longest fixed form.
    EXPECT_EQ(Double::formatFixed(Double::MAX, 2).count(), 35);
}

TEST(NumberText, ParsesDoubles) {
    EXPECT_DOUBLE_EQ(Double::parse("  2.5e3x"), 2500.0);
    EXPECT_DOUBLE_EQ(Double::parse("-0.25"), -0.25);
    EXPECT_EQ(Double::parse("abc"), 0.0);
    EXPECT_EQ(Double::parse(""), 0.0);
}

TEST(NumberText, ComparesAndClassifiesDoubles) {
    // The two sums differ by about 5.6e-17, which is within the tolerance. The next pair differs
    // by 1e-15, more than four times EPSILON, and must count as different.
    EXPECT_TRUE(Double::nearlyEqual(0.1 + 0.2, 0.3 + 1e-17));
    EXPECT_FALSE(Double::nearlyEqual(1.0, 1.0 + 1e-15));
    EXPECT_TRUE(Double::isNaN(std::nan("")));
    EXPECT_FALSE(Double::isNaN(Double::POSITIVE_INFINITY));
    EXPECT_EQ(Double::MAX, 1.7976931348623157e308);
    EXPECT_EQ(Double::EPSILON, 2.220446049250313e-16);
}
