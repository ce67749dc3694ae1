/*
 * Pins two dictionary formats. The binary one writes an optional marker, the key in UTF-8 with a
 * closing 0, a four-byte little-endian length and the value; writer and reader must agree on the
 * marker flag, since nothing else in the data announces it. The braced text form is only read
 * here, as key{value} pairs. Malformed input raises no error in either: complete entries before
 * the damage are kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jx/core/DictionaryCodec.h"

using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::String;

namespace {

Binary bytes(std::vector<uint8_t> b) {
    return Binary(std::move(b));
}

}  // namespace

TEST(DictionaryEntries, WritesPinnedLayout) {
    Dictionary<Binary> dict;
    dict["a"] = bytes({0x01, 0x02});
    // Old content in the output shows that writing replaces it rather than appending.
    Binary out("stale");
    jx::core::writeEntries(dict, out, true);
    // The marker DA DA 00 00, then 61 00 for the key "a", then 02 00 00 00 for the length, then
    // the two value bytes. Without the marker the remaining eight bytes are the same.
    EXPECT_EQ(out.bytes(),
              (std::vector<uint8_t>{0xDA, 0xDA, 0x00, 0x00, 0x61, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02}));
    jx::core::writeEntries(dict, out, false);
    EXPECT_EQ(out.bytes(), (std::vector<uint8_t>{0x61, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02}));
}

TEST(DictionaryEntries, WritesKeysInOrderAsUtf8) {
    Dictionary<Binary> dict;
    dict["b"] = Binary();
    dict["\xC3\xA9"] = Binary("x");  // U+00E9
    dict["a"] = Binary("yz");
    Binary out;
    jx::core::writeEntries(dict, out, false);
    // The length counts bytes of the value alone. U+00E9 takes two bytes in UTF-8, and an empty
    // value still has its four length bytes.
    const std::vector<uint8_t> expected{'a',  0,    2, 0, 0, 0, 'y', 'z',   // a
                                        'b',  0,    0, 0, 0, 0,             // b, empty value
                                        0xC3, 0xA9, 0, 1, 0, 0, 0,   'x'};  // U+00E9
    EXPECT_EQ(out.bytes(), expected);
}

TEST(DictionaryEntries, RoundTripsWithAndWithoutMarker) {
    Dictionary<Binary> dict;
    dict["cmd"] = Binary("zero_login");
    // 300 is 2C 01 00 00, so the length needs more than its lowest byte.
    dict["token"] = Binary(std::string(300, 't'));
    // A value may contain 0, as its end is given by the length and not by a terminator.
    dict[""] = bytes({0x00, 0xFF});
    dict["\xE4\xB8\xAD"] = Binary("wide key");
    for (bool marker : {true, false}) {
        Binary wire;
        jx::core::writeEntries(dict, wire, marker);
        Dictionary<Binary> back;
        // Reading must drop what the dictionary held before, or the comparison below fails.
        back["old"] = Binary("dropped");
        jx::core::readEntries(wire, back, marker);
        EXPECT_EQ(back, dict) << marker;
    }
}

// Each row is a malformed tail after one good entry; reading keeps the good entry only.
TEST(DictionaryEntries, StopsAtFirstBadEntryKeepingEarlierOnes) {
    const std::vector<uint8_t> good{0xDA, 0xDA, 0, 0, 'a', 0, 1, 0, 0, 0, 0x07};
    struct Row {
        const char* name;
        std::vector<uint8_t> tail;
    } rows[] = {
        {"length past end", {0xDA, 0xDA, 0, 0, 'b', 0, 5, 0, 0, 0, 1, 2}},
        {"negative length", {0xDA, 0xDA, 0, 0, 'b', 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"bad marker", {0xDA, 0xDB, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {"short marker", {0xDA, 0xDA}},
        {"no key terminator", {0xDA, 0xDA, 0, 0, 'b', 'c'}},
        {"truncated length", {0xDA, 0xDA, 0, 0, 'b', 0, 1, 0, 0}},
        {"huge length", {0xDA, 0xDA, 0, 0, 'b', 0, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& row : rows) {
        std::vector<uint8_t> data = good;
        data.insert(data.end(), row.tail.begin(), row.tail.end());
        Dictionary<Binary> dict;
        jx::core::readEntries(bytes(data), dict, true);
        // Asserted before the lookup below, because indexing a mutable dictionary with a missing
        // key would insert it.
        ASSERT_EQ(dict.count(), 1) << row.name;
        EXPECT_EQ(dict["a"].bytes(), std::vector<uint8_t>{0x07}) << row.name;
    }
}

TEST(DictionaryEntries, RepeatedKeyKeepsLastValue) {
    const std::vector<uint8_t> data{'k', 0, 1, 0, 0, 0, '1', 'k', 0, 1, 0, 0, 0, '2'};
    Dictionary<Binary> dict;
    jx::core::readEntries(bytes(data), dict, false);
    ASSERT_EQ(dict.count(), 1);
    EXPECT_EQ(dict["k"], Binary("2"));
}

TEST(DictionaryEntries, MissingKeyReadsAsSharedEmptyValue) {
    const Dictionary<Binary> dict;
    EXPECT_TRUE(dict["x"].isEmpty());
    EXPECT_EQ(dict.count(), 0);
}

TEST(DictionaryBraced, ReadsNestedValuesAndDropsUnfinishedEntry) {
    // Braces nest, so the value of b in the first row runs to its matching close and is "x{y}z";
    // the opened c has no close and is dropped. In "k{a{b}" the depth goes 1, 2, 1 and never
    // returns to 0, so nothing is stored. Spaces and line breaks before a key are skipped.
    struct Row {
        const char* text;
        std::vector<std::pair<std::string, std::string>> entries;
    } rows[] = {
        {"  a{1}b{x{y}z}c{", {{"a", "1"}, {"b", "x{y}z"}}},
        {"key{v}\r\n other{w w}", {{"key", "v"}, {"other", "w w"}}},
        {"ab cd{1}", {{"cd", "1"}}},  // a space inside a key restarts it
        {"k{1}k{2}", {{"k", "2"}}},
        {"k{}", {{"k", ""}}},
        {"k{a{b}", {}},  // unbalanced: no matching close
        {"k", {}},
        {"", {}},
    };
    for (const auto& row : rows) {
        Dictionary<String> dict;
        jx::core::readBraced(row.text, dict);
        Dictionary<String> expected;
        // Built by plain assignment, so the comparison also catches additional entries.
        for (const auto& [k, v] : row.entries)
            expected[String(k.c_str())] = String(v.c_str());
        EXPECT_EQ(dict, expected) << row.text;
    }
}
