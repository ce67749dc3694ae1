/*
 * Checks how the two scanners cut text and bytes into pieces by moving one position forward. Each
 * test builds a scanner over a constant value and makes reads whose results depend on where the
 * previous read stopped, so the order of the calls matters. A read normally passes over the
 * delimiter it found; with the keep flag it stops in front of it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jx/core/BinaryScanner.h"
#include "jx/core/StringScanner.h"

using jx::core::Binary;
using jx::core::BinaryScanner;
using jx::core::Set;
using jx::core::String;
using jx::core::StringScanner;

TEST(StringScanner, ReadsUntilDelimiters) {
    const String text("key: value\r\nnext");
    StringScanner scanner(text);
    EXPECT_EQ(scanner.readUntil(": ").utf8(), "key");
    EXPECT_EQ(scanner.readUntil("\r\n", true).utf8(), "value");
    EXPECT_EQ(scanner.rest().utf8(), "\r\nnext");  // kept delimiter, rest does not advance
    EXPECT_EQ(scanner.readUntil(U'\n').utf8(), "\r");
    EXPECT_FALSE(scanner.atEnd());
    // A delimiter that does not occur gives everything left and moves to the end; reads after that
    // give empty text.
    EXPECT_EQ(scanner.readUntil("missing").utf8(), "next");
    EXPECT_TRUE(scanner.atEnd());
    EXPECT_EQ(scanner.readUntil("x").utf8(), "");
}

TEST(StringScanner, EmptyDelimiterGivesRest) {
    const String text("abc");
    StringScanner scanner(text);
    EXPECT_EQ(scanner.readUntil(String()).utf8(), "abc");
    EXPECT_TRUE(scanner.atEnd());
}

TEST(StringScanner, ReadsUntilAnyCharacterOfASet) {
    const String text("a=1;b");
    StringScanner scanner(text);
    const Set<char32_t> stops{U'=', U';'};
    char32_t found = 'x';
    EXPECT_EQ(scanner.readUntilAny(stops, false, &found).utf8(), "a");
    EXPECT_EQ(found, U'=');
    EXPECT_EQ(scanner.readUntilAny(stops, true, &found).utf8(), "1");
    EXPECT_EQ(found, U';');
    EXPECT_EQ(scanner.readUntilAny(stops, false, &found).utf8(), "");  // stuck on the kept delimiter
    // The call before consumed the kept ';', which is why this one gets on to "b". With no stop
    // character left, found is set to 0.
    EXPECT_EQ(scanner.readUntilAny(stops, false, &found).utf8(), "b");
    EXPECT_EQ(found, U'\0');
    EXPECT_TRUE(scanner.atEnd());
}

TEST(StringScanner, EmptyRangesReadNothing) {
    // A null pointer with length 5 and a valid pointer with length -1 both count as empty input.
    StringScanner fromNull(nullptr, 5);
    StringScanner negative(U"abc", -1);
    for (StringScanner* s : {&fromNull, &negative}) {
        EXPECT_TRUE(s->atEnd());
        EXPECT_EQ(s->readUntil(U','), String());
        EXPECT_EQ(s->rest(), String());
    }
}

TEST(BinaryScanner, ReadsUntilByteStrings) {
    const Binary data("HTTP/1.1 200\r\n\r\nbody");
    BinaryScanner scanner(data);
    EXPECT_EQ(scanner.readUntil(Binary(" ")), Binary("HTTP/1.1"));
    EXPECT_EQ(scanner.readUntil(Binary("\r\n\r\n"), true), Binary("200"));
    // The blank line was kept by the read before, so this read finds it at once, returns nothing
    // and consumes its four bytes.
    EXPECT_EQ(scanner.readUntil(Binary("\r\n\r\n")), Binary());
    EXPECT_EQ(scanner.rest(), Binary("body"));
    EXPECT_EQ(scanner.readUntil(Binary()), Binary("body"));
    EXPECT_TRUE(scanner.atEnd());
    BinaryScanner empty(nullptr, 3);
    EXPECT_TRUE(empty.atEnd());
    EXPECT_TRUE(empty.readUntil(Binary("x")).isEmpty());
}
