/*
 * Pins the edge behaviour of a byte buffer. Constructors and edits clamp positions and lengths
 * that are out of range, while indexed access throws, and a search from a negative start finds
 * nothing. Moving hands the content over and leaves an empty source.
 */
#include <gtest/gtest.h>

#include <vector>

#include "jx/core/Binary.h"
#include "jx/core/Exception.h"

using jx::core::Binary;

TEST(Binary, BuildsFromRangesWithClamping) {
    const Binary data("abcdef");
    // The start moves to 0 but the length stays 3, so the result is "abc" and not "a".
    EXPECT_EQ(Binary(data, -2, 3), Binary("abc"));
    EXPECT_EQ(Binary(data, 4, 10), Binary("ef"));
    EXPECT_TRUE(Binary(data, 9, 1).isEmpty());
    EXPECT_TRUE(Binary(nullptr, 4).isEmpty());
    EXPECT_TRUE(Binary("abc", 0).isEmpty());
    EXPECT_EQ(Binary("ab\0cd").length(), 2);  // the bytes before the first 0
}

TEST(Binary, EditsWithClamping) {
    Binary data("abc");
    // A null source and negative counts add nothing; the two-argument form here takes the count
    // before the byte.
    data.append(nullptr, 3).append("x", -1).append(2, 'z').append(-1, 'q');
    EXPECT_EQ(data, Binary("abczz"));
    data.insert(-1, Binary(">")).insert(100, Binary("<"));
    EXPECT_EQ(data, Binary(">abczz<"));
    data.erase(-3, 4);
    EXPECT_EQ(data, Binary("zz<"));  // position < 0 counts as 0
    data.erase(2, 50);
    EXPECT_EQ(data, Binary("zz"));
    data.resize(4, '!');
    EXPECT_EQ(data, Binary("zz!!"));
}

TEST(Binary, SearchesBytesAndByteStrings) {
    const Binary data("a\r\nb\r\n");
    EXPECT_EQ(data.indexOf('\n'), 2);
    EXPECT_EQ(data.indexOf('\n', 3), 5);
    EXPECT_EQ(data.indexOf('z'), -1);
    // The start is not clamped here, although 'a' stands at 0.
    EXPECT_EQ(data.indexOf('a', -1), -1);
    EXPECT_EQ(data.indexOf(Binary("\r\n"), 2), 4);
    EXPECT_EQ(data.indexOf(Binary("\r\n\r\n")), -1);
    // An empty pattern is found at the start position, even at the very end.
    EXPECT_EQ(data.indexOf(Binary(), 6), 6);
}

TEST(Binary, ComparesAndChecksAccess) {
    EXPECT_LT(Binary("ab"), Binary("abc"));
    // Bytes compare as unsigned; as signed values 0xFF would be -1 and sort first.
    EXPECT_LT(Binary("\x01"), Binary("\xFF"));
    EXPECT_EQ(Binary("ab"), Binary("ab"));
    Binary data("ab");
    EXPECT_EQ(data[1], 'b');
    EXPECT_THROW(data[2], jx::core::OutOfRangeException);
    EXPECT_THROW(data[-1], jx::core::OutOfRangeException);
}

TEST(Binary, MoveLeavesSourceEmpty) {
    Binary a("payload");
    Binary b(std::move(a));
    EXPECT_TRUE(a.isEmpty());  // NOLINT(bugprone-use-after-move)
    Binary c;
    c = std::move(b);
    EXPECT_TRUE(b.isEmpty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c, Binary("payload"));
}
