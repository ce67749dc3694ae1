/*
 * Pins down the edge cases of the string class: clamped positions, missing separators, trimming,
 * number parsing, ordering, null pointers and moves. Most checks edit a temporary string and
 * compare its UTF-8 form with the expected text. The editing calls return the string they changed,
 * which lets them be chained into the comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "jx/core/Exception.h"
#include "jx/core/String.h"

using jx::core::Exception;
using jx::core::OutOfRangeException;
using jx::core::String;

TEST(String, SubstringsClampTheirArguments) {
    const String hello("hello");
    // A negative start becomes 0 without shortening the length, so (-5, 3) gives "hel" and not an
    // empty string. A start past the end or a negative length gives an empty result.
    struct Row {
        int start;
        int length;
        const char* expected;
    } rows[] = {{-5, 3, "hel"}, {4, 10, "o"}, {9, 1, ""}, {1, -1, ""}, {0, 5, "hello"}};
    for (const auto& row : rows)
        EXPECT_EQ(hello.substring(row.start, row.length).utf8(), row.expected)
            << row.start << "," << row.length;
    EXPECT_EQ(hello.left(2).utf8(), "he");
    EXPECT_EQ(hello.left(-1).utf8(), "");
    EXPECT_EQ(hello.right(3).utf8(), "llo");
    EXPECT_EQ(hello.right(99).utf8(), "hello");
}

TEST(String, SearchesAndSplitsAroundSeparators) {
    const String text("a=b=c");
    EXPECT_EQ(text.indexOf("="), 1);
    EXPECT_EQ(text.indexOf("=", 2), 3);
    // A negative start finds nothing here, where substring would clamp it. An empty needle is
    // found at the start position as long as that is not beyond the length, 5 for this text.
    EXPECT_EQ(text.indexOf("=", -1), -1);
    EXPECT_EQ(text.indexOf("", 5), 5);
    EXPECT_EQ(text.indexOf("", 6), -1);
    EXPECT_EQ(text.beforeFirst("=").utf8(), "a");
    EXPECT_EQ(text.afterFirst("=").utf8(), "b=c");
    EXPECT_EQ(text.beforeLast(U'=').utf8(), "a=b");
    EXPECT_EQ(text.afterLast(U'=').utf8(), "c");

    const String plain("abc");
    // Without the separator afterFirst gives an empty string, while the other three give the whole
    // text.
    EXPECT_EQ(plain.afterFirst("=").utf8(), "");
    EXPECT_EQ(plain.beforeFirst("=").utf8(), "abc");
    EXPECT_EQ(plain.beforeLast("=").utf8(), "abc");
    EXPECT_EQ(plain.afterLast("=").utf8(), "abc");

    String path("/tmp/dir/file.log");
    // Edits a copy, because the next check still needs the full path. When the separator is
    // missing, cutAtLast empties the string and keepAfterLast leaves it as it is.
    EXPECT_EQ(String(path).cutAtLast(U'/').utf8(), "/tmp/dir");
    EXPECT_EQ(path.keepAfterLast(U'/').utf8(), "file.log");
    EXPECT_EQ(String("none").cutAtLast(U'/').utf8(), "");
    EXPECT_EQ(String("none").keepAfterLast(U'/').utf8(), "none");
}

TEST(String, EditsInPlace) {
    // Matches are taken from the left and do not overlap: the first two letters become "b" and the
    // last "a" stays.
    EXPECT_EQ(String("aaa").replaceAll("aa", "b").utf8(), "ba");
    EXPECT_EQ(String("abc").replaceAll("", "x").utf8(), "abc");
    EXPECT_EQ(String("a.b.c").replace(U'.', U'/').utf8(), "a/b/c");
    EXPECT_EQ(String("abc").insert(-3, "x").utf8(), "xabc");
    EXPECT_EQ(String("abc").insert(10, "x").utf8(), "abcx");
    // The start is clamped to 0 and the count of 2 is kept, so "ab" goes.
    EXPECT_EQ(String("abcdef").erase(-2, 2).utf8(), "cdef");
    EXPECT_EQ(String("abcdef").erase(4, 99).utf8(), "abcd");
    EXPECT_EQ(String("abc").erase(3, 1).utf8(), "abc");
    EXPECT_EQ(String("abc").erase(0, -1).utf8(), "abc");
    String padded("ab");
    padded.resize(4, U'-');
    EXPECT_EQ(padded.utf8(), "ab--");
    padded.resize(-1);
    EXPECT_TRUE(padded.isEmpty());
}

TEST(String, Trims) {
    EXPECT_EQ(String(" \t\r\n\v\fx y \n").trim().utf8(), "x y");
    EXPECT_EQ(String("  x ").trimLeft().utf8(), "x ");
    EXPECT_EQ(String("  x ").trimRight().utf8(), "  x");
    EXPECT_EQ(String("//a//").trim("/").utf8(), "a");
    EXPECT_EQ(String("ababxab").trim("ab").utf8(), "x");
    // The argument is removed as a whole unit, not as a set of characters: after one "ab" the
    // rest, "axa", no longer begins with it. A set would have left "xa".
    EXPECT_EQ(String("abaxa").trimLeft("ab").utf8(), "axa");
    EXPECT_EQ(String("xx").trim("").utf8(), "xx");
    EXPECT_EQ(String("--a-").trimRight(U'-').utf8(), "--a");
}

TEST(String, CaseAndTruth) {
    EXPECT_EQ(String("Mixed \xC3\x89").toLower().utf8(), "mixed \xC3\x89");  // only ASCII letters change
    EXPECT_EQ(String("Mixed").toUpper().utf8(), "MIXED");
    EXPECT_TRUE(String("TRUE").toBool());
    EXPECT_FALSE(String(" true").toBool());
    EXPECT_FALSE(String("1").toBool());
    EXPECT_EQ(String(" -42x").toInt(), -42);
    // The value is 2^32 + 1, and the low 32 bits that remain are 1.
    EXPECT_EQ(String("4294967297").toInt(), 1);
}

// Ordering compares the little-endian storage of the code units byte by byte.
TEST(String, OrdersByStorageBytes) {
    // In each row a must sort before b. The last row is decided at its second character, 00 01 00
    // 00 against 01 00 00 00, before the extra "x" matters.
    struct Row {
        std::u32string a;
        std::u32string b;
    } lessRows[] = {
        {U"Z", U"a"},
        {U"ab", U"abc"},
        {U"", U"a"},
        {U"\u0100", U"\u00FF"},  // 00 01 00 00 < FF 00 00 00
        {U"\u0201", U"\u0102"},  // low byte decides first
        {U"a\u0100", U"a\u0001x"},
    };
    for (const auto& row : lessRows) {
        const String a(row.a), b(row.b);
        EXPECT_TRUE(a < b);
        EXPECT_TRUE(b > a);
        EXPECT_TRUE(a <= b);
        EXPECT_FALSE(b <= a);
        EXPECT_NE(a, b);
    }
    EXPECT_EQ(String::compare(String("same"), String("same")), 0);
}

TEST(String, NullPointersThrowAndAccessIsChecked) {
    const char32_t* nullWide = nullptr;
    try {
        String s(nullWide);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message.utf8(), "Assigned string with null pointer!");
    }
    String s("ab");
    EXPECT_THROW(s = nullWide, Exception);
    // The failed assignment must leave the old text in place.
    EXPECT_EQ(s.utf8(), "ab");
    // With an explicit length a null pointer is accepted and gives an empty string; without one it
    // throws.
    EXPECT_TRUE(String(nullWide, 3).isEmpty());
    EXPECT_TRUE(String(U"xy", 0).isEmpty());
    EXPECT_EQ(s[1], U'b');
    EXPECT_THROW(s[2], OutOfRangeException);
    EXPECT_THROW(s[-1], OutOfRangeException);
}

TEST(String, MoveLeavesSourceEmpty) {
    String a(std::u32string(100, U'x'));
    String b(std::move(a));
    EXPECT_EQ(b.count(), 100);
    EXPECT_TRUE(a.isEmpty());  // NOLINT(bugprone-use-after-move)
    String c;
    c = std::move(b);
    EXPECT_TRUE(b.isEmpty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.count(), 100);
}
