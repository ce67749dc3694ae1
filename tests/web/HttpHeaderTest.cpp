#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "WebTestSupport.h"
#include "jx/web/Http.h"

namespace {

using jx::web::Http;
using jx::web::test::HeaderList;
using jx::web::test::headersOf;

TEST(HttpHeaderTest, LookupIgnoresCaseAndTakesTheFirstNameInDictionaryOrder) {
    // "Content-Type" sorts before "content-type": capitals come first.
    const Http::Headers headers = headersOf({{"content-type", "second"}, {"Content-Type", "first"}});
    // The input lists "second" first, so a lookup that followed the order of insertion would fail
    // here.
    EXPECT_EQ(Http::header(headers, "content-type").utf8(), "first");
    EXPECT_EQ(Http::header(headers, "CONTENT-TYPE").utf8(), "first");
    EXPECT_TRUE(Http::hasHeader(headers, "content-type"));
}

// An empty result from header does not tell a missing field from an empty one; only hasHeader
// separates them.
TEST(HttpHeaderTest, MissingHeaderReadsAsEmpty) {
    const Http::Headers headers = headersOf({{"Host", "example"}, {"Accept", ""}});
    EXPECT_EQ(Http::header(headers, "cookie").utf8(), "");
    EXPECT_FALSE(Http::hasHeader(headers, "cookie"));
    EXPECT_TRUE(Http::hasHeader(headers, "accept"));  // present, even with an empty value
}

TEST(HttpHeaderTest, ChunkedWhenTransferEncodingMentionsChunked) {
    EXPECT_TRUE(Http::isChunked(headersOf({{"Transfer-Encoding", "chunked"}})));
    // The value may be a list of codings, and the word is found in it whatever its case.
    EXPECT_TRUE(Http::isChunked(headersOf({{"transfer-encoding", "gzip, Chunked"}})));
    EXPECT_FALSE(Http::isChunked(headersOf({{"Transfer-Encoding", "gzip"}})));
    EXPECT_FALSE(Http::isChunked(headersOf({})));
}

struct KeepAliveRow {
    const char* name;
    const char* version;
    HeaderList headers;
    bool keep;
};

void PrintTo(const KeepAliveRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpKeepAliveTest : public ::testing::TestWithParam<KeepAliveRow> {};

TEST_P(HttpKeepAliveTest, Decides) {
    const KeepAliveRow& row = GetParam();
    EXPECT_EQ(Http::isKeepAlive(row.version, headersOf(row.headers)), row.keep);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpKeepAliveTest,
    ::testing::Values(
        KeepAliveRow{"http11_plain", "HTTP/1.1", {}, true},
        KeepAliveRow{"http11_close", "HTTP/1.1", {{"Connection", "Close"}}, false},
        KeepAliveRow{"http11_keep_alive", "HTTP/1.1", {{"connection", "keep-alive"}}, true},
        KeepAliveRow{"http10_plain", "HTTP/1.0", {}, false},
        KeepAliveRow{"http10_keep_alive", "http/1.0", {{"Connection", "Keep-Alive"}}, true},
        KeepAliveRow{"http10_close", "HTTP/1.0", {{"Connection", "close"}}, false},
        KeepAliveRow{"no_version", "", {}, true},
        // The value is a list of options, each compared whole and in any case.
        KeepAliveRow{"keep_alive_then_close", "HTTP/1.1", {{"Connection", "keep-alive, close"}}, false},
        KeepAliveRow{"close_among_options", "HTTP/1.1", {{"Connection", "Upgrade,CLOSE "}}, false},
        KeepAliveRow{"close_on_a_second_line", "HTTP/1.1", {{"Connection", "keep-alive\r\nclose"}}, false},
        KeepAliveRow{"close_under_another_case_of_the_name",
                     "HTTP/1.1",
                     {{"Connection", "keep-alive"}, {"connection", "close"}},
                     false},
        KeepAliveRow{"close_inside_a_longer_option", "HTTP/1.1", {{"Connection", "closed"}}, true},
        KeepAliveRow{
            "http10_keep_alive_among_options", "HTTP/1.0", {{"Connection", "Upgrade, Keep-Alive"}}, true},
        KeepAliveRow{
            "http10_keep_alive_then_close", "HTTP/1.0", {{"Connection", "keep-alive, close"}}, false}),
    [](const ::testing::TestParamInfo<KeepAliveRow>& info) { return std::string(info.param.name); });

// The connection carries the next request only when the headers keep it and the body ends before the
// connection does.
struct KeepsConnectionRow {
    const char* name;
    const char* method;
    const char* version;
    int status;
    HeaderList headers;
    bool keep;
};

void PrintTo(const KeepsConnectionRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpKeepsConnectionTest : public ::testing::TestWithParam<KeepsConnectionRow> {};

TEST_P(HttpKeepsConnectionTest, Decides) {
    const KeepsConnectionRow& row = GetParam();
    Http::Response::Head head;
    head.version = row.version;
    head.status = row.status;
    head.headers = headersOf(row.headers);
    EXPECT_EQ(Http::keepsConnection(row.method, head), row.keep);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpKeepsConnectionTest,
    ::testing::Values(
        KeepsConnectionRow{"length", "GET", "HTTP/1.1", 200, {{"Content-Length", "2"}}, true},
        KeepsConnectionRow{"chunked", "GET", "HTTP/1.1", 200, {{"Transfer-Encoding", "chunked"}}, true},
        KeepsConnectionRow{"no_length", "GET", "HTTP/1.1", 200, {}, false},
        KeepsConnectionRow{
            "no_length_keep_alive", "GET", "HTTP/1.0", 200, {{"Connection", "keep-alive"}}, false},
        KeepsConnectionRow{"head_without_length", "HEAD", "HTTP/1.1", 200, {}, true},
        KeepsConnectionRow{"no_content", "GET", "HTTP/1.1", 204, {}, true},
        KeepsConnectionRow{"not_modified", "GET", "HTTP/1.1", 304, {}, true},
        KeepsConnectionRow{"length_but_close",
                           "GET",
                           "HTTP/1.1",
                           200,
                           {{"Connection", "close"}, {"Content-Length", "2"}},
                           false},
        KeepsConnectionRow{"bad_length", "GET", "HTTP/1.1", 200, {{"Content-Length", "-1"}}, false}),
    [](const ::testing::TestParamInfo<KeepsConnectionRow>& info) { return std::string(info.param.name); });

}  // namespace
