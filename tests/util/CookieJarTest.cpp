/*
 * Tests cookies from the single line up to the whole jar. One table checks how a line is split
 * into its parts, another which hosts a cookie's domain covers. The remaining tests fill a jar and
 * check replacement, lookup and the text form, all of which depend on the order in which the
 * cookies were added.
 */
#include "jx/util/CookieJar.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using jx::core::String;
using jx::util::Cookie;
using jx::util::CookieJar;

struct ParseRow {
    const char* line;
    const char* name;
    const char* value;
    const char* domain;
    const char* path;
};

void PrintTo(const ParseRow& row, std::ostream* os) {
    *os << row.line;
}

class CookieParseTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(CookieParseTest, ReadsNameValueDomainAndPath) {
    const ParseRow& row = GetParam();
    const Cookie c = Cookie::parse(row.line);
    EXPECT_EQ(c.name.utf8(), row.name);
    EXPECT_EQ(c.value.utf8(), row.value);
    EXPECT_EQ(c.domain.utf8(), row.domain);
    EXPECT_EQ(c.path.utf8(), row.path);
}

// In the second row the value keeps the blank before the semicolon, and the Expires attribute,
// comma included, leaves the other fields untouched. Tests are named by index because the lines
// hold characters that a test name may not contain.
INSTANTIATE_TEST_SUITE_P(
    Rows, CookieParseTest,
    ::testing::Values(ParseRow{"sid=abc", "sid", "abc", "", ""},
                      // The name is trimmed, the value is not; attribute names are case-blind.
                      ParseRow{" \tsid = a b ; Domain=.example.com; PATH=/app; Expires=Wed, 09 Jun 2021",
                               "sid", " a b ", ".example.com", "/app"},
                      // Only the first "=" separates name and value.
                      ParseRow{"t=a=b; path=/", "t", "a=b", "", "/"}),
    [](const ::testing::TestParamInfo<ParseRow>& info) { return "row" + std::to_string(info.index); });

struct MatchRow {
    const char* host;
    const char* domain;
    bool matches;
};

void PrintTo(const MatchRow& row, std::ostream* os) {
    *os << row.host << " ~ " << row.domain;
}

class CookieDomainTest : public ::testing::TestWithParam<MatchRow> {};

TEST_P(CookieDomainTest, MatchesTheDomainAndItsSubdomainsOnly) {
    const MatchRow& row = GetParam();
    EXPECT_EQ(CookieJar::domainMatches(row.host, row.domain), row.matches);
}

// A suffix counts only at a dot: "api.example.com" belongs to "example.com", but "badexample.com"
// does not, although it ends in the same text. A leading dot still admits the bare domain, and a
// cookie of a subdomain does not reach its parent.
INSTANTIATE_TEST_SUITE_P(
    Rows, CookieDomainTest,
    ::testing::Values(
        MatchRow{"example.com", "example.com", true}, MatchRow{"Example.COM", "example.com", true},
        MatchRow{"api.example.com", "example.com", true}, MatchRow{"example.com", ".example.com", true},
        MatchRow{"a.b.example.com", ".example.com", true}, MatchRow{"api.example.com", "*.example.com", true},
        MatchRow{"badexample.com", "example.com", false}, MatchRow{"badexample.com", ".example.com", false},
        MatchRow{"example.com", "api.example.com", false}, MatchRow{"example.org", "example.com", false}),
    [](const ::testing::TestParamInfo<MatchRow>& info) { return "row" + std::to_string(info.index); });

Cookie cookie(const char* domain, const char* name, const char* value, const char* path = "/") {
    Cookie c;
    c.domain = domain;
    c.path = path;
    c.name = name;
    c.value = value;
    return c;
}

TEST(CookieJarTest, SetReplacesTheSameDomainAndNameInPlace) {
    CookieJar jar;
    jar.setAll({cookie("a.test", "sid", "1"), cookie("b.test", "sid", "2"), cookie("a.test", "lang", "zh")});
    // The path is not part of the key: "/new" replaces the cookie that had "/", and the result
    // keeps first place in the text below.
    jar.set(cookie("a.test", "sid", "3", "/new"));
    jar.set(cookie("A.test", "sid", "4"));  // another domain text: a cookie of its own
    EXPECT_EQ(jar.toText().utf8(),
              "sid=3; domain=a.test; path=/new\r\n"
              "sid=2; domain=b.test; path=/\r\n"
              "lang=zh; domain=a.test; path=/\r\n"
              "sid=4; domain=A.test; path=/\r\n");
}

TEST(CookieJarTest, MatchingAndGetFollowJarOrder) {
    CookieJar jar;
    jar.setAll({cookie(".example.com", "sid", "outer"), cookie("other.test", "sid", "x"),
                cookie("api.example.com", "sid", "inner")});
    const auto found = jar.matching("api.example.com");
    ASSERT_EQ(found.count(), 2);
    EXPECT_EQ(found[0].value.utf8(), "outer");
    EXPECT_EQ(found[1].value.utf8(), "inner");
    // The first match in the jar wins, not the closest domain, so "outer" hides the cookie set for
    // exactly this host.
    EXPECT_EQ(jar.get("api.example.com", "sid").utf8(), "outer");
    EXPECT_EQ(jar.get("example.com", "sid").utf8(), "outer");
    // A missing name and a host that no cookie covers both give an empty text.
    EXPECT_TRUE(jar.get("example.com", "lang").isEmpty());
    EXPECT_TRUE(jar.get("notexample.com", "sid").isEmpty());
}

TEST(CookieJarTest, TextRoundTripKeepsEveryCookieAndAddsNone) {
    CookieJar jar;
    jar.setAll({cookie("a.test", "sid", "v 1", "/app"), cookie(".b.test", "lang", "zh-cn")});
    const CookieJar loaded(jar.toText());
    // The text ends with a line break, and comparing the texts shows that nothing after it is
    // loaded as an extra cookie.
    EXPECT_EQ(loaded.toText().utf8(), jar.toText().utf8());
    EXPECT_EQ(loaded.matching("x.b.test").count(), 1);
    // Loading appends line by line, without merging.
    const CookieJar twice(String("a=1; domain=d\r\na=2; domain=d"));
    // Both lines have the same domain and name, so set() would have kept just one of them.
    EXPECT_EQ(twice.matching("d").count(), 2);
}

}  // namespace
