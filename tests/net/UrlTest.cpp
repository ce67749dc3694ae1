/*
 * Checks how a URL is split into scheme, host, path, query and fragment and put together again,
 * and how bytes and query fields are percent-encoded. The parsing cases are table rows that run
 * through one parameterized test, which also demands the original text back. The remaining tests
 * cover partial output and the encoding helpers.
 */
#include "jx/net/URL.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using jx::core::Binary;
using jx::core::String;
using jx::net::URL;

struct ParseRow {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
};

// GoogleTest finds this by argument-dependent lookup and names a failing row by its text instead
// of dumping the struct's bytes.
void PrintTo(const ParseRow& row, std::ostream* os) {
    *os << row.text;
}

class UrlParseTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(UrlParseTest, SplitsIntoFiveParts) {
    const ParseRow& row = GetParam();
    const URL url{String(row.text)};
    EXPECT_EQ(url.scheme().utf8(), row.scheme);
    EXPECT_EQ(url.host().utf8(), row.host);
    EXPECT_EQ(url.path().utf8(), row.path);
    EXPECT_EQ(url.query().utf8(), row.query);
    EXPECT_EQ(url.fragment().utf8(), row.fragment);
    // Rebuilding everything gives the text back for these well-formed forms.
    EXPECT_EQ(url.toString().utf8(), row.text);
}

// The first delimiter decides: in "h#f?x" the '#' comes first, so the '?' stays in the fragment. A
// port remains part of the host, and a missing path stays empty rather than becoming "/".
INSTANTIATE_TEST_SUITE_P(
    Rows, UrlParseTest,
    ::testing::Values(ParseRow{"s://h:8080/a/b?x=1#top", "s", "h:8080", "/a/b", "x=1", "top"},
                      ParseRow{"h/x", "", "h", "/x", "", ""},
                      // "://" after a '/' is part of the path, not a scheme marker.
                      ParseRow{"/a://b", "", "", "/a://b", "", ""},
                      ParseRow{"https://api.example.test", "https", "api.example.test", "", "", ""},
                      ParseRow{"h?q=1#f", "", "h", "", "q=1", "f"}, ParseRow{"h#f?x", "", "h", "", "", "f?x"},
                      ParseRow{"", "", "", "", "", ""}),
    [](const ::testing::TestParamInfo<ParseRow>& info) { return "row" + std::to_string(info.index); });

TEST(UrlTest, ToStringLeavesOutUnselectedParts) {
    const URL url{String("s://h:8080/a/b?x=1#top")};
    // The flags follow the order of the five parts. A separator goes with its part: no scheme
    // means no "://", no fragment means no '#'.
    EXPECT_EQ(url.toString(false, true, true, true, false).utf8(), "h:8080/a/b?x=1");
    EXPECT_EQ(url.toString(false, false, true, true, true).utf8(), "/a/b?x=1#top");
}

TEST(UrlTest, EncodeKeepsUnreservedAndEscapesTheRest) {
    // Encoding works on bytes, so 'é' is first turned into its two UTF-8 bytes and gives two
    // escapes. A space becomes %20, not '+'.
    EXPECT_EQ(URL::encode(jx::core::toUtf8(String("a b&é"))).utf8(), "a%20b%26%C3%A9");
    EXPECT_EQ(URL::encode(Binary("AZaz09!'()*-._~")).utf8(), "AZaz09!'()*-._~");
    EXPECT_EQ(URL::encode(Binary("/?=%+")).utf8(), "%2F%3F%3D%25%2B");
}

TEST(UrlTest, BuildQueryJoinsInKeyOrder) {
    jx::core::Dictionary<String> fields;
    // Set in reverse order, to show that the output follows the keys and not the insertions.
    fields.set("b", "2");
    fields.set("a", "x y");
    EXPECT_EQ(URL::buildQuery(fields).utf8(), "a=x%20y&b=2");
    EXPECT_EQ(URL::buildQuery(jx::core::Dictionary<String>()).utf8(), "");
}

}  // namespace
