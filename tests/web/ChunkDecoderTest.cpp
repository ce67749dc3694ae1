#include "jx/web/ChunkDecoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "WebTestSupport.h"
#include "jx/core/StreamBuffer.h"

namespace {

using jx::core::Binary;
using jx::core::StreamBuffer;
using jx::web::ChunkDecoder;
using jx::web::test::contents;
using jx::web::test::put;

// What a run of decode calls gave.
struct Decoded {
    std::string body;
    int ends = 0;
    bool failed = false;
    std::string left;  // bytes still buffered at the end
};

// Feeds the stream cut before each position in cuts (ascending), decoding after every piece.
Decoded decodeInPieces(const std::string& stream, const std::vector<size_t>& cuts) {
    StreamBuffer sb(1024, 0);
    ChunkDecoder decoder;
    Decoded d;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (const size_t to : ends) {
        EXPECT_TRUE(put(sb, stream.substr(from, to - from)));
        from = to;
        Binary out;
        const ChunkDecoder::Result r = decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, false);
        EXPECT_EQ(r.produced, !out.isEmpty() || r.ended);
        d.body += out.toStdString();
        d.ends += r.ended;
        d.failed = d.failed || r.failed;
    }
    d.left = contents(sb);
    return d;
}

const std::string kOneChunk = "5\r\nhello\r\n0\r\n\r\n";

TEST(ChunkDecoderTest, EverySplitOfOneChunkGivesItsBytesAndTheEnd) {
    const size_t n = kOneChunk.size();
    for (unsigned mask = 0; mask < (1u << (n - 1)); ++mask) {
        std::vector<size_t> cuts;
        for (size_t i = 1; i < n; ++i)
            if (mask & (1u << (i - 1)))
                cuts.push_back(i);
        const Decoded d = decodeInPieces(kOneChunk, cuts);
        ASSERT_EQ(d.body, "hello") << "mask " << mask;
        ASSERT_EQ(d.ends, 1) << "mask " << mask;
        ASSERT_FALSE(d.failed) << "mask " << mask;
        ASSERT_EQ(d.left, "") << "mask " << mask;
    }
}

// Extensions, a two-digit size, a trailer and the next message behind it, cut at every pair of points.
TEST(ChunkDecoderTest, EveryTwoCutSplitOfAFullerBody) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    const std::string stream = "5;a=b\r\nhello\r\n1A\r\n" + letters + "\r\n0;last\r\nX-Sum: 1\r\n\r\nHTTP";
    for (size_t i = 0; i <= stream.size(); ++i) {
        for (size_t j = i; j <= stream.size(); ++j) {
            const Decoded d = decodeInPieces(stream, {i, j});
            ASSERT_EQ(d.body, "hello" + letters) << i << " " << j;
            ASSERT_EQ(d.ends, 1) << i << " " << j;
            ASSERT_FALSE(d.failed) << i << " " << j;
            ASSERT_EQ(d.left, "HTTP") << i << " " << j;
        }
    }
}

TEST(ChunkDecoderTest, EndIsReportedOnceAndTheDecoderStartsOver) {
    StreamBuffer sb(1024, 0);
    ChunkDecoder decoder;
    ASSERT_TRUE(put(sb, "0\r\n\r\n3\r\nabc"));
    Binary out;
    const ChunkDecoder::Result r = decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, false);
    EXPECT_TRUE(r.produced);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(decoder.position(), ChunkDecoder::Position::SizeLine);
    EXPECT_EQ(contents(sb), "3\r\nabc");  // the next body is not touched
}

// All of a body is buffered; each call gives at most limit bytes, and together they give the body.
TEST(ChunkDecoderTest, LimitCutsTheOutputOfEachCall) {
    const std::string stream = "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
    for (int limit = 1; limit <= 9; ++limit) {
        StreamBuffer sb(1024, 0);
        ASSERT_TRUE(put(sb, stream));
        ChunkDecoder decoder;
        std::string body;
        bool ended = false;
        for (int call = 0; call < 20 && !ended; ++call) {
            Binary out;
            const ChunkDecoder::Result r = decoder.decode(sb, out, limit, false);
            ASSERT_FALSE(r.failed);
            ASSERT_LE(out.length(), limit);
            ASSERT_TRUE(r.produced);
            body += out.toStdString();
            ended = r.ended;
        }
        EXPECT_TRUE(ended) << "limit " << limit;
        EXPECT_EQ(body, "helloabc") << "limit " << limit;
    }
}

// A chunk larger than the buffer can only pass through it in parts, and only with partial delivery.
// The buffer's limit counts unconsumed bytes: it is full once the data alone fills it.
TEST(ChunkDecoderTest, PartialDeliveryTakesDataOnlyFromAFullBuffer) {
    StreamBuffer sb(16, 0);
    ChunkDecoder decoder;
    const std::string data(32, 'd');
    Binary out;
    ASSERT_TRUE(put(sb, "20\r\n" + data.substr(0, 5)));
    EXPECT_FALSE(decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, true).produced);  // room left: wait
    ASSERT_TRUE(put(sb, data.substr(5, 11)));                                      // now full
    EXPECT_FALSE(decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, false).produced);
    EXPECT_TRUE(decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, true).produced);
    EXPECT_EQ(out.toStdString(), data.substr(0, 16));
    EXPECT_EQ(decoder.remaining(), 16);

    ASSERT_TRUE(put(sb, data.substr(16)));
    EXPECT_TRUE(decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, true).produced);
    EXPECT_EQ(decoder.position(), ChunkDecoder::Position::ChunkEnd);
    ASSERT_TRUE(put(sb, "\r\n0\r\n\r\n"));
    EXPECT_TRUE(decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, false).ended);
    EXPECT_EQ(out.toStdString(), data);
}

// The chunk and its CRLF are one byte more than an int holds.
TEST(ChunkDecoderTest, LargestChunkSizeIsCountedWithoutOverflow) {
    StreamBuffer sb(64, 0);
    ChunkDecoder decoder;
    Binary out;
    ASSERT_TRUE(put(sb, "7fffffff\r\n" + std::string(54, 'd')));
    EXPECT_FALSE(decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, false).produced);
    EXPECT_EQ(decoder.position(), ChunkDecoder::Position::ChunkData);
    EXPECT_EQ(decoder.remaining(), 2147483647);
    ASSERT_TRUE(put(sb, std::string(10, 'd')));
    EXPECT_FALSE(decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, false).produced);
    const ChunkDecoder::Result r = decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, true);
    EXPECT_TRUE(r.produced);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(out.length(), 64);
    EXPECT_EQ(decoder.remaining(), 2147483647 - 64);
}

struct ErrorRow {
    const char* name;
    std::string stream;
    bool failed;
    const char* body;  // produced before the decoder stopped
};

void PrintTo(const ErrorRow& row, std::ostream* os) {
    *os << row.name;
}

class ChunkDecoderErrorTest : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(ChunkDecoderErrorTest, Stops) {
    const ErrorRow& row = GetParam();
    StreamBuffer sb(1024, 0);
    ASSERT_TRUE(put(sb, row.stream));
    ChunkDecoder decoder;
    Binary out;
    const ChunkDecoder::Result r = decoder.decode(sb, out, ChunkDecoder::NO_LIMIT, false);
    EXPECT_EQ(r.failed, row.failed);
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(out.toStdString(), row.body);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChunkDecoderErrorTest,
    ::testing::Values(ErrorRow{"space_after_size", "5 \r\nhello\r\n", true, ""},
                      ErrorRow{"no_size", "\r\nhello\r\n", true, ""},
                      ErrorRow{"size_too_large", "80000000\r\n", true, ""},
                      ErrorRow{"data_not_followed_by_crlf", "5\r\nhelloXY0\r\n\r\n", true, "hello"},
                      ErrorRow{"second_size_invalid", "5\r\nhello\r\nzz\r\n", true, "hello"},
                      // Short of the two bytes after the data: wait, not fail.
                      ErrorRow{"data_then_half_crlf", "5\r\nhello\r", false, ""},
                      ErrorRow{"data_then_wrong_byte", "5\r\nhelloX", false, ""}),
    [](const ::testing::TestParamInfo<ErrorRow>& info) { return std::string(info.param.name); });

}  // namespace
