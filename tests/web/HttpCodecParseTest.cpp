/*
 * Checks the parsing of HTTP heads, chunk-size lines and chunked trailers from a stream buffer
 * that may hold only part of them. Each test puts bytes into a buffer, parses once or repeatedly,
 * and then looks at both the result and the bytes left over. The rule throughout is that an
 * unfinished element stays in the buffer untouched, so parsing can be tried again when more has
 * come, while a finished one is consumed up to its end and nothing after it.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "WebTestSupport.h"
#include "jx/core/StreamBuffer.h"
#include "jx/web/HttpCodec.h"

namespace {

using jx::core::StreamBuffer;
using jx::web::Http;
using jx::web::HttpCodec;
using jx::web::test::contents;
using jx::web::test::HeaderList;
using jx::web::test::items;
using jx::web::test::put;

// The differently cased cookie line stands between the other two, so collecting the values has to
// work across an unrelated header.
const std::string kResponse =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Set-Cookie: a=1\r\n"
    "set-cookie: c=3\r\n"
    "Set-Cookie: b=2\r\n"
    "\r\n";

TEST(HttpCodecParseTest, ResponseHeadIsParsedOnlyOnceItsBlankLineHasArrived) {
    StreamBuffer sb(1024, 0);
    HttpCodec codec(&sb);
    Http::Response::Head head;
    // Stops one byte short of the end, so every proper prefix is tried and must be refused.
    for (size_t i = 0; i + 1 < kResponse.size(); ++i) {
        ASSERT_TRUE(put(sb, kResponse.substr(i, 1)));
        ASSERT_FALSE(codec.parseResponseHead(head)) << "after " << i + 1 << " bytes";
        // A failed attempt consumes nothing: after i + 1 single bytes, exactly i + 1 are still
        // there.
        ASSERT_EQ(sb.available(), static_cast<int>(i + 1));
    }
    // The last byte comes together with the start of the body, which has to remain in the buffer.
    ASSERT_TRUE(put(sb, kResponse.substr(kResponse.size() - 1) + "body"));
    ASSERT_TRUE(codec.parseResponseHead(head));
    EXPECT_EQ(head.version.utf8(), "HTTP/1.1");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.reason.utf8(), "OK");
    // The same name written the same way collects its values; another letter case is another header.
    EXPECT_EQ(
        items(head.headers),
        (HeaderList{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1\r\nb=2"}, {"set-cookie", "c=3"}}));
    EXPECT_EQ(contents(sb), "body");
}

// The head starts with an old reason and an old header. The new status line has no reason, so both
// must be cleared rather than left standing.
TEST(HttpCodecParseTest, ParsingReplacesTheWholeHead) {
    StreamBuffer sb(1024, 0);
    Http::Response::Head head;
    head.reason = "old";
    head.headers.set("Old", "1");
    ASSERT_TRUE(put(sb, "HTTP/1.0 204\r\n\r\n"));
    ASSERT_TRUE(HttpCodec(&sb).parseResponseHead(head));
    EXPECT_EQ(head.version.utf8(), "HTTP/1.0");
    EXPECT_EQ(head.status, 204);
    EXPECT_EQ(head.reason.utf8(), "");
    EXPECT_TRUE(head.headers.isEmpty());
}

// Input bytes and the head expected from them; a status of -1 marks a head that was complete but
// not usable.
struct HeadRow {
    const char* name;
    std::string bytes;
    const char* version;
    int status;
    const char* reason;
    HeaderList headers;
};

// GoogleTest finds this by its name and parameter type, and prints the row's name in place of its
// raw contents.
void PrintTo(const HeadRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpCodecResponseHeadTest : public ::testing::TestWithParam<HeadRow> {};

TEST_P(HttpCodecResponseHeadTest, Parses) {
    const HeadRow& row = GetParam();
    StreamBuffer sb(1024, 0);
    ASSERT_TRUE(put(sb, row.bytes));
    Http::Response::Head head;
    ASSERT_TRUE(HttpCodec(&sb).parseResponseHead(head));
    EXPECT_EQ(head.version.utf8(), row.version);
    EXPECT_EQ(head.status, row.status);
    EXPECT_EQ(head.reason.utf8(), row.reason);
    EXPECT_EQ(items(head.headers), row.headers);
    // Malformed heads are consumed too, so they cannot be parsed a second time.
    EXPECT_TRUE(sb.isEmpty());
}

// parseResponseHead returns true for every row, since the return value only says that a head was
// complete. A bad status gives -1 but keeps version and reason, whereas bytes that are not UTF-8
// leave the whole head empty. 4294967496 is 2^32 + 200 and would pass for 200 if it wrapped in 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpCodecResponseHeadTest,
    ::testing::Values(
        HeadRow{"reason_with_spaces", "HTTP/1.1 404 Not Found\r\n\r\n", "HTTP/1.1", 404, "Not Found", {}},
        HeadRow{"names_and_values_trimmed",
                "HTTP/1.1 200 OK\r\n Content-Length \t:\t 12 \r\nX-Empty:\r\nX-Colon: a:b\r\n\r\n",
                "HTTP/1.1",
                200,
                "OK",
                {{"Content-Length", "12"}, {"X-Colon", "a:b"}, {"X-Empty", ""}}},
        HeadRow{"utf8_value",
                "HTTP/1.1 200 OK\r\nX-Name: caf\xc3\xa9\r\n\r\n",
                "HTTP/1.1",
                200,
                "OK",
                {{"X-Name", "caf\xc3\xa9"}}},
        HeadRow{"status_not_a_number", "HTTP/1.1 2OO OK\r\n\r\n", "HTTP/1.1", -1, "OK", {}},
        HeadRow{"status_too_large", "HTTP/1.1 4294967496 OK\r\n\r\n", "HTTP/1.1", -1, "OK", {}},
        HeadRow{"no_status", "HTTP/1.1\r\n\r\n", "HTTP/1.1", -1, "", {}},
        HeadRow{"empty_head", "\r\n\r\n", "", -1, "", {}},
        HeadRow{"not_utf8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "", -1, "", {}}),
    [](const ::testing::TestParamInfo<HeadRow>& info) { return std::string(info.param.name); });

TEST(HttpCodecParseTest, RequestHead) {
    StreamBuffer sb(1024, 0);
    ASSERT_TRUE(put(sb, "GET /a?b=c HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\nnext"));
    Http::Request::Head head;
    ASSERT_TRUE(HttpCodec(&sb).parseRequestHead(head));
    EXPECT_EQ(head.method.utf8(), "GET");
    EXPECT_EQ(head.target.utf8(), "/a?b=c");
    EXPECT_EQ(head.version.utf8(), "HTTP/1.1");
    EXPECT_EQ(items(head.headers), (HeaderList{{"Accept", "*/*"}, {"Host", "h"}}));
    EXPECT_EQ(contents(sb), "next");
}

// The bytes left over matter as much as the result, because the chunk's data follows right after
// its size line.
struct SizeRow {
    const char* name;
    std::string bytes;
    HttpCodec::ChunkSize result;
    int size;          // when valid
    const char* left;  // bytes still buffered afterwards
};

void PrintTo(const SizeRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpCodecChunkSizeTest : public ::testing::TestWithParam<SizeRow> {};

TEST_P(HttpCodecChunkSizeTest, Parses) {
    const SizeRow& row = GetParam();
    StreamBuffer sb(1024, 0);
    ASSERT_TRUE(put(sb, row.bytes));
    // A value that no row expects, so the check below shows that size is written only for a valid
    // line.
    int size = -7;
    EXPECT_EQ(HttpCodec(&sb).parseChunkSize(size), row.result);
    EXPECT_EQ(size, row.result == HttpCodec::ChunkSize::Valid ? row.size : -7);
    EXPECT_EQ(contents(sb), row.left);
}

using Size = HttpCodec::ChunkSize;

// Valid and invalid lines are both consumed with their line end, while an incomplete one stays
// whole; a lone "\n" does not end a line. "80000000" is 2^31, one more than an int holds, and
// "100000005" is 2^32 + 5, which would turn into 5 if it wrapped. "zero" leaves its second "\r\n"
// in place, which is the empty trailer that parseTrailer takes.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpCodecChunkSizeTest,
    ::testing::Values(SizeRow{"digit", "5\r\nhello", Size::Valid, 5, "hello"},
                      SizeRow{"lower_hex", "1a\r\n", Size::Valid, 26, ""},
                      SizeRow{"upper_hex", "1A\r\n", Size::Valid, 26, ""},
                      SizeRow{"zero", "0\r\n\r\n", Size::Valid, 0, "\r\n"},
                      SizeRow{"extension_ignored", "5;name=\"a b\"\r\nx", Size::Valid, 5, "x"},
                      SizeRow{"leading_zeros", "00000000000000000001\r\n", Size::Valid, 1, ""},
                      SizeRow{"largest", "7fffffff\r\n", Size::Valid, 2147483647, ""},
                      SizeRow{"one_above_largest", "80000000\r\n", Size::Invalid, 0, ""},
                      SizeRow{"wraps_to_small", "100000005\r\n", Size::Invalid, 0, ""},
                      SizeRow{"space_after_digits", "5 \r\nx", Size::Invalid, 0, "x"},
                      SizeRow{"space_before_extension", "5 ;a\r\n", Size::Invalid, 0, ""},
                      SizeRow{"no_digits", "\r\nx", Size::Invalid, 0, "x"},
                      SizeRow{"only_extension", ";a\r\n", Size::Invalid, 0, ""},
                      SizeRow{"not_hex", "5g\r\n", Size::Invalid, 0, ""},
                      SizeRow{"sign", "-1\r\n", Size::Invalid, 0, ""},
                      SizeRow{"hex_prefix", "0x5\r\n", Size::Invalid, 0, ""},
                      SizeRow{"no_line_end", "5", Size::Incomplete, 0, "5"},
                      SizeRow{"half_line_end", "5\r", Size::Incomplete, 0, "5\r"},
                      SizeRow{"lone_line_feed", "5\nhello", Size::Incomplete, 0, "5\nhello"}),
    [](const ::testing::TestParamInfo<SizeRow>& info) { return std::string(info.param.name); });

// parseTrailer hands out no headers, so a row can state only whether the trailer was complete and
// what remains.
struct TrailerRow {
    const char* name;
    std::string bytes;
    bool parsed;
    const char* left;
};

void PrintTo(const TrailerRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpCodecTrailerTest : public ::testing::TestWithParam<TrailerRow> {};

TEST_P(HttpCodecTrailerTest, Parses) {
    const TrailerRow& row = GetParam();
    StreamBuffer sb(1024, 0);
    ASSERT_TRUE(put(sb, row.bytes));
    EXPECT_EQ(HttpCodec(&sb).parseTrailer(), row.parsed);
    EXPECT_EQ(contents(sb), row.left);
}

// Without headers the trailer is just the blank line. With headers it ends at the blank line after
// them, so "X-Sum: 1\r\n" alone is unfinished and stays buffered, and the "HTTP" of a following
// answer is never touched.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpCodecTrailerTest,
    ::testing::Values(TrailerRow{"empty", "\r\nHTTP", true, "HTTP"},
                      TrailerRow{"headers", "X-Sum: 1\r\nX-B: 2\r\n\r\nHTTP", true, "HTTP"},
                      TrailerRow{"nothing_yet", "", false, ""},
                      TrailerRow{"half_line_end", "\r", false, "\r"},
                      TrailerRow{"headers_unfinished", "X-Sum: 1\r\n", false, "X-Sum: 1\r\n"}),
    [](const ::testing::TestParamInfo<TrailerRow>& info) { return std::string(info.param.name); });

}  // namespace
