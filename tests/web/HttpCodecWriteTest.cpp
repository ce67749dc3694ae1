/*
 * Checks the bytes an HttpCodec writes into a StreamBuffer: request heads, response heads and
 * chunks, compared with literal text. Each test places a codec over a fresh buffer, writes through
 * it and reads the result back with contents. The refusal tests cover a write above the buffer's
 * limit and a line break inside a field: the write returns false and adds no bytes to the buffer.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "WebTestSupport.h"
#include "jx/core/StreamBuffer.h"
#include "jx/web/HttpCodec.h"

namespace {

using jx::core::Binary;
using jx::core::StreamBuffer;
using jx::web::Http;
using jx::web::HttpCodec;
using jx::web::test::contents;
using jx::web::test::headersOf;
using jx::web::test::put;

// A valid head shared by the order, limit and injection tests. The headers are listed out of
// dictionary order on purpose, so a codec that kept this order would fail the first test. A change
// here must be repeated in the literal text of that test and of the limit test.
Http::Request::Head postHead() {
    Http::Request::Head head;
    head.method = "POST";
    head.target = "/app?x=1";
    head.version = "HTTP/1.1";
    head.headers =
        headersOf({{"Host", "api.example:8080"}, {"Content-Type", "application/json"}, {"Accept", "*/*"}});
    return head;
}

TEST(HttpCodecWriteTest, RequestHeadWritesHeadersInDictionaryOrder) {
    StreamBuffer sb(1024, 0);
    HttpCodec codec(&sb);
    ASSERT_TRUE(codec.writeRequestHead(postHead()));
    EXPECT_EQ(contents(sb),
              "POST /app?x=1 HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Content-Type: application/json\r\n"
              "Host: api.example:8080\r\n"
              "\r\n");
}

// CRLF inside a header value separates pieces, and each piece gets its own line under the same
// name. "a=1\r\nb=2" gives two Cookie lines. "t\r\n" gives "t" and an empty second piece, hence
// the bare "X-Tail: " line, while a wholly empty value has no piece and its header vanishes.
TEST(HttpCodecWriteTest, ValueOfSeveralPiecesWritesALinePerPieceAndEmptyValueNone) {
    StreamBuffer sb(1024, 0);
    HttpCodec codec(&sb);
    Http::Request::Head head;
    head.method = "GET";
    head.target = "/";
    head.version = "HTTP/1.1";
    head.headers = headersOf({{"Cookie", "a=1\r\nb=2"}, {"X-Empty", ""}, {"X-Tail", "t\r\n"}});
    ASSERT_TRUE(codec.writeRequestHead(head));
    EXPECT_EQ(contents(sb),
              "GET / HTTP/1.1\r\n"
              "Cookie: a=1\r\n"
              "Cookie: b=2\r\n"
              "X-Tail: t\r\n"
              "X-Tail: \r\n"
              "\r\n");
}

TEST(HttpCodecWriteTest, TextIsUtf8) {
    StreamBuffer sb(1024, 0);
    HttpCodec codec(&sb);
    Http::Request::Head head;
    head.method = "GET";
    // The two bytes after "caf" are one character in UTF-8 and must come out unchanged. With no
    // headers set, the blank line follows the request line directly.
    head.target = "/caf\xc3\xa9";
    head.version = "HTTP/1.1";
    ASSERT_TRUE(codec.writeRequestHead(head));
    EXPECT_EQ(contents(sb), "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n");
}

TEST(HttpCodecWriteTest, ResponseHead) {
    StreamBuffer sb(1024, 0);
    HttpCodec codec(&sb);
    Http::Response::Head head;
    head.version = "HTTP/1.1";
    head.status = 404;
    head.reason = "Not Found";
    head.headers = headersOf({{"Content-Length", "0"}});
    ASSERT_TRUE(codec.writeResponseHead(head));
    EXPECT_EQ(contents(sb), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

// The size line is lowercase hexadecimal without padding: 26 is 1 * 16 + 10, so "1a". An empty
// chunk writes "0" and a blank line, which ends a chunked body, so it must come last.
TEST(HttpCodecWriteTest, Chunks) {
    StreamBuffer sb(1024, 0);
    HttpCodec codec(&sb);
    ASSERT_TRUE(codec.writeChunk(Binary("hello")));
    ASSERT_TRUE(codec.writeChunk(Binary(std::string(26, 'z'))));
    ASSERT_TRUE(codec.writeChunk(Binary()));
    EXPECT_EQ(contents(sb), "5\r\nhello\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n");
}

// Three bytes are already buffered. Each limit from "nothing fits" to "exactly fits" is tried, so the
// chunk is also cut after its size line and after its data: a failed write leaves only those three bytes.
TEST(HttpCodecWriteTest, WriteAboveTheLimitFailsAndLeavesTheBufferAsItWas) {
    const std::string head =
        "POST /app?x=1 HTTP/1.1\r\nAccept: */*\r\nContent-Type: application/json\r\n"
        "Host: api.example:8080\r\n\r\n";
    const std::string chunk = "5\r\nhello\r\n";
    const std::string last = "0\r\n\r\n";
    // One kind of write with the exact bytes it yields when they fit. The lambdas capture nothing,
    // which lets them convert to a plain function pointer.
    struct Form {
        std::string bytes;
        bool (*write)(HttpCodec& codec);
    };
    const Form forms[] = {
        {head, [](HttpCodec& codec) { return codec.writeRequestHead(postHead()); }},
        {chunk, [](HttpCodec& codec) { return codec.writeChunk(Binary("hello")); }},
        {last, [](HttpCodec& codec) { return codec.writeChunk(Binary()); }},
    };
    for (const Form& form : forms) {
        // For the last chunk, 5 bytes long, this is 3 + 5 = 8: limits 3 to 7 must fail and only 8
        // succeeds. Starting below 3 would make the put of "abc" fail first.
        const int needed = 3 + static_cast<int>(form.bytes.size());
        for (int limit = 3; limit <= needed; ++limit) {
            StreamBuffer sb(limit, 0);
            ASSERT_TRUE(put(sb, "abc"));
            HttpCodec codec(&sb);
            EXPECT_EQ(form.write(codec), limit == needed) << form.bytes << " limit " << limit;
            EXPECT_EQ(contents(sb), limit == needed ? "abc" + form.bytes : "abc")
                << form.bytes << " limit " << limit;
        }
    }
}

struct InjectionRow {
    const char* name;
    // Damages one field of a head that is otherwise valid, so a refusal can only come from that
    // field.
    void (*spoil)(Http::Request::Head& head);
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const InjectionRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpCodecInjectionTest : public ::testing::TestWithParam<InjectionRow> {};

// A line break inside a field would end its line early and make the rest a line of its own.
TEST_P(HttpCodecInjectionTest, LineBreakInsideAFieldIsRefused) {
    StreamBuffer sb(1024, 0);
    Http::Request::Head head = postHead();
    GetParam().spoil(head);
    EXPECT_FALSE(HttpCodec(&sb).writeRequestHead(head));
    // Checked as well as the result, because a bad header comes after a request line that is fine,
    // and not even that line may remain in the buffer.
    EXPECT_EQ(sb.available(), 0);
}

// A value is tried only with a lone LF or CR, since a full CRLF there separates pieces and is
// accepted. In a name or target even CRLF is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpCodecInjectionTest,
    ::testing::Values(
        InjectionRow{"lf_in_value", [](Http::Request::Head& h) { h.headers.set("X-A", "a\nEvil: 1"); }},
        InjectionRow{"cr_in_value", [](Http::Request::Head& h) { h.headers.set("X-A", "a\rEvil: 1"); }},
        InjectionRow{"crlf_in_name", [](Http::Request::Head& h) { h.headers.set("X-A\r\nEvil", "1"); }},
        InjectionRow{"lf_in_name", [](Http::Request::Head& h) { h.headers.set("X-A\nEvil", "1"); }},
        InjectionRow{"crlf_in_target",
                     [](Http::Request::Head& h) { h.target = "/ HTTP/1.1\r\nEvil: 1\r\nX:"; }},
        InjectionRow{"lf_in_method", [](Http::Request::Head& h) { h.method = "GET\n"; }},
        InjectionRow{"cr_in_version", [](Http::Request::Head& h) { h.version = "HTTP/1.1\r"; }}),
    [](const ::testing::TestParamInfo<InjectionRow>& info) { return std::string(info.param.name); });

TEST(HttpCodecWriteTest, LineBreakInAReasonIsRefused) {
    StreamBuffer sb(1024, 0);
    Http::Response::Head head;
    head.version = "HTTP/1.1";
    head.status = 200;
    head.reason = "OK\r\nSet-Cookie: a=1";
    EXPECT_FALSE(HttpCodec(&sb).writeResponseHead(head));
    EXPECT_EQ(sb.available(), 0);
}

}  // namespace
