/*
 * Exercises a byte queue that is written at the end and read from the front, with a limit on the
 * unread bytes and a threshold for how much storage it may keep. The tests write known byte
 * sequences, consume some and compare what is left, so each check relies on the calls before it. A
 * table of cases runs peek and read side by side to show that they give the same answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "jx/core/StreamBuffer.h"

using jx::core::Binary;
using jx::core::StreamBuffer;

namespace {

// Gives n consecutive byte values starting at first, so a comparison reveals which bytes were kept
// as well as how many: bytes(5, 10) is 10 to 14.
Binary bytes(int n, uint8_t first = 0) {
    Binary b;
    for (int i = 0; i < n; ++i)
        b.append(static_cast<uint8_t>(first + i));
    return b;
}

TEST(StreamBufferTest, LimitCountsOnlyUnconsumedBytes) {
    StreamBuffer buffer(10, 1024);
    ASSERT_TRUE(buffer.write(bytes(8)));
    // 8 + 3 = 11 is over the limit of 10, while the later 8 + 2 = 10 is accepted: a full buffer is
    // allowed.
    EXPECT_FALSE(buffer.write(bytes(3)));
    EXPECT_EQ(buffer.available(), 8);  // a refused write changes nothing
    ASSERT_TRUE(buffer.write(bytes(2, 8)));

    Binary out;
    ASSERT_TRUE(buffer.read(out, 5));
    EXPECT_EQ(out, bytes(5));
    // Five bytes are still unread, so six more would make 11.
    EXPECT_FALSE(buffer.write(bytes(6)));
    ASSERT_TRUE(buffer.write(bytes(5, 10)));  // fits once the consumed bytes are dropped
    EXPECT_EQ(buffer.available(), 10);
    ASSERT_TRUE(buffer.read(out, 100));
    // Asking for 100 gives the ten that exist, values 5 to 14, and replaces the old content of
    // out.
    EXPECT_EQ(out, bytes(10, 5));
    EXPECT_TRUE(buffer.isEmpty());
}

TEST(StreamBufferTest, NegativeLimitHoldsNothing) {
    StreamBuffer buffer(-5, -1);
    EXPECT_EQ(buffer.limit(), 0);
    EXPECT_TRUE(buffer.write(Binary()));
    EXPECT_FALSE(buffer.write(bytes(1)));
    EXPECT_FALSE(buffer.write(bytes(1).data(), -1));
}

struct ReadCase {
    const char* name;
    int available;
    int n;
    bool ok;
    // Compared only in rows where ok is true.
    int got;
};

class StreamBufferReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StreamBufferReadTest, PeekAndReadAgree) {
    const ReadCase& c = GetParam();
    StreamBuffer buffer(100, 100);
    buffer.write(bytes(c.available));
    // The old content shows that a successful call replaces the output instead of appending to it.
    Binary peeked("junk");
    EXPECT_EQ(buffer.peek(peeked, c.n), c.ok);
    EXPECT_EQ(buffer.available(), c.available);
    Binary read("junk");
    EXPECT_EQ(buffer.read(read, c.n), c.ok);
    if (c.ok) {
        EXPECT_EQ(read.length(), c.got);
        EXPECT_EQ(read, peeked);
        EXPECT_EQ(buffer.available(), c.available - c.got);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamBufferReadTest,
    ::testing::Values(ReadCase{"Negative", 4, -1, false, 0}, ReadCase{"ZeroGivesEmpty", 4, 0, true, 0},
                      ReadCase{"ZeroOnEmpty", 0, 0, true, 0}, ReadCase{"NothingAvailable", 0, 3, false, 0},
                      ReadCase{"Part", 4, 3, true, 3}, ReadCase{"MoreThanAvailable", 4, 9, true, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamBufferTest, SkipDropLastAndClear) {
    StreamBuffer buffer(100, 100);
    buffer.write(bytes(10));
    buffer.skip(-3);
    buffer.skip(2);
    buffer.dropLast(3);
    buffer.dropLast(0);
    // Of the values 0 to 9, skip(2) removes 0 and 1 and dropLast(3) removes 7 to 9. The negative
    // skip and the zero drop change nothing, leaving 2 to 6.
    ASSERT_EQ(buffer.available(), 5);
    EXPECT_EQ(Binary(buffer.data(), buffer.available()), bytes(5, 2));
    buffer.dropLast(50);
    EXPECT_TRUE(buffer.isEmpty());
    buffer.write(bytes(3));
    buffer.skip(99);
    EXPECT_TRUE(buffer.isEmpty());
    buffer.write(bytes(3));
    buffer.clear();
    EXPECT_TRUE(buffer.isEmpty());
    buffer.write(bytes(2, 7));
    EXPECT_EQ(Binary(buffer.data(), 2), bytes(2, 7));
}

TEST(StreamBufferTest, StorageIsGivenBackOnceDrained) {
    StreamBuffer buffer(1 << 20, 4096);
    buffer.write(bytes(100));
    Binary big;
    big.resize(512 * 1024);
    ASSERT_TRUE(buffer.write(big));
    Binary out;
    ASSERT_TRUE(buffer.read(out, 1 << 20));
    EXPECT_TRUE(buffer.isEmpty());
    // Half a MiB was stored, so draining has to shrink the storage to the threshold of 4096.
    EXPECT_LE(buffer.capacity(), 4096);

    StreamBuffer keeper(1 << 20, 1 << 20);  // below its threshold the storage is kept for reuse
    keeper.write(big);
    keeper.read(out, 1 << 20);
    EXPECT_GE(keeper.capacity(), big.length());
}

}  // namespace
