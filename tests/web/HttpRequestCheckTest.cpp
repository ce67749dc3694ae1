#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "WebTestSupport.h"
#include "jx/web/Http.h"

namespace {

using jx::core::Binary;
using jx::core::String;
using jx::web::Http;
using jx::web::test::HeaderList;
using jx::web::test::headersOf;
using jx::web::test::items;

struct DecimalRow {
    const char* name;
    const char* text;
    bool ok;
    // The number read or, for a refused text, the -7 the test starts from.
    int value;
};

void PrintTo(const DecimalRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpDecimalTest : public ::testing::TestWithParam<DecimalRow> {};

TEST_P(HttpDecimalTest, ReadsDigitsOnly) {
    const DecimalRow& row = GetParam();
    // A start value that no accepted row expects, so a refused call that still wrote its output
    // would show.
    int value = -7;
    EXPECT_EQ(Http::readDecimal(row.text, value), row.ok);
    EXPECT_EQ(value, row.value);  // left alone when refused
}

// The range ends at the largest int, 2147483647; one more is refused, not wrapped. "0042" reads as
// 42, so leading zeros do not switch to octal, which would give 34. Signs, spaces and trailing
// text refuse the whole input instead of ending the number early.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpDecimalTest,
    ::testing::Values(DecimalRow{"zero", "0", true, 0}, DecimalRow{"leading_zeros", "0042", true, 42},
                      DecimalRow{"largest", "2147483647", true, 2147483647},
                      DecimalRow{"one_above_largest", "2147483648", false, -7},
                      // Reduced to 32 bits this would read as 0 and frame the stream wrongly.
                      DecimalRow{"wraps_to_zero", "4294967296", false, -7},
                      DecimalRow{"long_run_of_digits", "99999999999999999999999", false, -7},
                      DecimalRow{"empty", "", false, -7}, DecimalRow{"negative", "-1", false, -7},
                      DecimalRow{"plus_sign", "+1", false, -7}, DecimalRow{"space", " 1", false, -7},
                      DecimalRow{"trailing_text", "12abc", false, -7},
                      DecimalRow{"letters", "abc", false, -7}),
    [](const ::testing::TestParamInfo<DecimalRow>& info) { return std::string(info.param.name); });

// The one split of an authority, shared by the HTTP client and the API's address probes.
TEST(HttpHostPortTest, SplitsTheAuthority) {
    struct Row {
        const char* hostPort;
        bool https;
        bool ok;
        const char* host;
        int port;
    } rows[] = {
        {"api.example", false, true, "api.example", 80},
        {"api.example", true, true, "api.example", 443},
        {"10.0.0.1:8080", true, true, "10.0.0.1", 8080},
        {"h:1", false, true, "h", 1},
        {"h:65535", false, true, "h", 65535},
        {"h:0", false, false, "h", 0},
        {"h:65536", false, false, "h", 65536},
        {"h:", false, false, "h", -7},
        {"h:x80", false, false, "h", -7},
    };
    for (const Row& row : rows) {
        String host;
        int port = -7;
        EXPECT_EQ(row.ok, Http::splitHostPort(row.hostPort, row.https, host, port)) << row.hostPort;
        EXPECT_EQ(String(row.host), host) << row.hostPort;
        EXPECT_EQ(row.port, port) << row.hostPort;
    }
}

struct HeadCheckRow {
    const char* name;
    const char* method;
    HeaderList headers;
    bool ok;
};

void PrintTo(const HeadCheckRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpRequestHeadCheckTest : public ::testing::TestWithParam<HeadCheckRow> {};

// Only the method and headers vary; the target and version are fixed and valid, so they cannot
// cause a refusal.
TEST_P(HttpRequestHeadCheckTest, Decides) {
    const HeadCheckRow& row = GetParam();
    Http::Request::Head head;
    head.method = row.method;
    head.target = "/";
    head.version = "HTTP/1.1";
    head.headers = headersOf(row.headers);
    EXPECT_EQ(Http::checkRequestHead(head), row.ok);
}

// A missing length is accepted even for POST. The last row combines an unreadable length with
// chunked, either of which would matter elsewhere, and still passes because the method is HEAD,
// matched without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpRequestHeadCheckTest,
    ::testing::Values(HeadCheckRow{"no_length", "POST", {}, true},
                      HeadCheckRow{"length", "POST", {{"Content-Length", "12"}}, true},
                      HeadCheckRow{"length_zero", "GET", {{"content-length", "0"}}, true},
                      HeadCheckRow{"chunked", "POST", {{"Transfer-Encoding", "chunked"}}, true},
                      HeadCheckRow{"length_and_chunked",
                                   "POST",
                                   {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
                                   false},
                      HeadCheckRow{"negative_length", "POST", {{"Content-Length", "-1"}}, false},
                      HeadCheckRow{"length_not_a_number", "POST", {{"Content-Length", "x"}}, false},
                      HeadCheckRow{"length_too_large", "POST", {{"Content-Length", "2147483648"}}, false},
                      HeadCheckRow{"head_is_always_sent",
                                   "head",
                                   {{"Content-Length", "x"}, {"Transfer-Encoding", "chunked"}},
                                   true}),
    [](const ::testing::TestParamInfo<HeadCheckRow>& info) { return std::string(info.param.name); });

struct FixedBodyRow {
    const char* name;
    HeaderList headers;
    const char* body;
    // Inclusive: with a limit of 3, "abc" passes and "abcd" is refused.
    int bodyLimit;
    bool ok;
    HeaderList headersAfter;  // when accepted
};

void PrintTo(const FixedBodyRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpFixedBodyTest : public ::testing::TestWithParam<FixedBodyRow> {};

// prepareFixedBody edits the headers in place, so the test works on its own copy built from the
// row.
TEST_P(HttpFixedBodyTest, Prepares) {
    const FixedBodyRow& row = GetParam();
    Http::Headers headers = headersOf(row.headers);
    EXPECT_EQ(Http::prepareFixedBody(headers, Binary(row.body), row.bodyLimit), row.ok);
    // What a refused call leaves in the headers is not checked, which is why those rows have an
    // empty headersAfter.
    if (row.ok) {
        EXPECT_EQ(items(headers), row.headersAfter);
    }
}

// A length that already matches keeps its spelling, "content-length", and no second one is added.
// "3 " is refused although the number fits, because of the trailing space. An empty body without a
// length gets none. With chunked no length is added and the body is not checked for chunk format:
// plain "abc" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpFixedBodyTest,
    ::testing::Values(
        FixedBodyRow{
            "adds_length", {{"Host", "h"}}, "abc", 100, true, {{"Content-Length", "3"}, {"Host", "h"}}},
        FixedBodyRow{
            "matching_length", {{"content-length", "3"}}, "abc", 100, true, {{"content-length", "3"}}},
        FixedBodyRow{"other_length", {{"Content-Length", "4"}}, "abc", 100, false, {}},
        FixedBodyRow{"unreadable_length", {{"Content-Length", "3 "}}, "abc", 100, false, {}},
        FixedBodyRow{"empty_body_stays_bare", {}, "", 100, true, {}},
        FixedBodyRow{"chunked_as_is",
                     {{"Transfer-Encoding", "chunked"}},
                     "abc",
                     100,
                     true,
                     {{"Transfer-Encoding", "chunked"}}},
        FixedBodyRow{"length_and_chunked",
                     {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
                     "abc",
                     100,
                     false,
                     {}},
        FixedBodyRow{"body_at_limit", {}, "abc", 3, true, {{"Content-Length", "3"}}},
        FixedBodyRow{"body_above_limit", {}, "abcd", 3, false, {}}),
    [](const ::testing::TestParamInfo<FixedBodyRow>& info) { return std::string(info.param.name); });

}  // namespace
