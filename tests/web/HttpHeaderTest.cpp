/*
 * Checks how Http reads header fields: lookup by name, the chunked test and the decision to keep a
 * connection open. The first tests call the helpers on small header sets, and a table of versions
 * and Connection values covers Http::isKeepAlive.
 */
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

// Without a Connection header the version decides: 1.1 stays open and 1.0 closes. The header
// overrides either default, and an empty version behaves like 1.1.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpKeepAliveTest,
    ::testing::Values(KeepAliveRow{"http11_plain", "HTTP/1.1", {}, true},
                      KeepAliveRow{"http11_close", "HTTP/1.1", {{"Connection", "Close"}}, false},
                      KeepAliveRow{"http11_keep_alive", "HTTP/1.1", {{"connection", "keep-alive"}}, true},
                      KeepAliveRow{"http10_plain", "HTTP/1.0", {}, false},
                      KeepAliveRow{"http10_keep_alive", "http/1.0", {{"Connection", "Keep-Alive"}}, true},
                      KeepAliveRow{"http10_close", "HTTP/1.0", {{"Connection", "close"}}, false},
                      KeepAliveRow{"no_version", "", {}, true}),
    [](const ::testing::TestParamInfo<KeepAliveRow>& info) { return std::string(info.param.name); });

}  // namespace
