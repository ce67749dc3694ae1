/*
 * Checks that splitting text at a separator and joining the pieces again are inverse steps,
 * including the empty pieces in between.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jx/core/Strings.h"

using jx::core::String;
using jx::core::Strings;

TEST(Strings, SplitsAtEveryOccurrence) {
    // Two separators give three pieces, even if some are empty; empty text gives none, and an
    // empty separator gives the text whole. Matching runs from the left, so ":::" is one separator
    // followed by a ':' that belongs to "c".
    struct Row {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    } rows[] = {
        {"a,b", ",", {"a", "b"}}, {"a,b,", ",", {"a", "b", ""}},        {",a", ",", {"", "a"}},
        {"a", ",", {"a"}},        {"a,,b", ",", {"a", "", "b"}},        {"", ",", {}},
        {"a,b", "", {"a,b"}},     {"a::b:::c", "::", {"a", "b", ":c"}}, {",", ",", {"", ""}},
    };
    for (const auto& row : rows) {
        const Strings parts = Strings::split(row.text, row.separator);
        std::vector<std::string> got;
        for (const String& part : parts)
            got.push_back(part.utf8());
        EXPECT_EQ(got, row.pieces) << row.text << " / " << row.separator;
    }
}

TEST(Strings, JoinsWithSeparator) {
    const Strings parts{String("a"), String(""), String("b")};
    EXPECT_EQ(parts.join(", ").utf8(), "a, , b");
    EXPECT_EQ(parts.join().utf8(), "ab");
    EXPECT_EQ(Strings().join(",").utf8(), "");
    String out("old");
    // This form replaces the old content of out.
    parts.join(out, "-");
    EXPECT_EQ(out.utf8(), "a--b");
    EXPECT_EQ(Strings::split("x,y,,z", ",").join(","), String("x,y,,z"));
}
