/*
 * Covers what the containers promise beyond their standard counterparts: the key order of
 * Dictionary, reads of missing keys, checked indexing in Array, and how Queue and Set treat empty
 * and duplicate input. Dictionary behaves differently by constness: reading through a const one
 * inserts nothing, while indexing a mutable one creates the entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jx/core/Any.h"
#include "jx/core/Array.h"
#include "jx/core/Dictionary.h"
#include "jx/core/Queue.h"
#include "jx/core/Set.h"

using jx::core::Any;
using jx::core::Array;
using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::OutOfRangeException;
using jx::core::Queue;
using jx::core::String;

TEST(Dictionary, IteratesInStorageByteOrderOfKeys) {
    Dictionary<int> dict;
    const std::u32string keys[] = {U"\u00FF", U"abc", U"\u0100", U"Z", U"ab", U"a"};
    for (const auto& key : keys)
        dict[String(key)] = 1;
    std::vector<std::u32string> order;
    for (const auto& [key, value] : dict)
        order.push_back(key.str());
    // Keys compare by the bytes of their UTF-32 units in little-endian memory, not by code point:
    // U+0100 is 00 01 00 00 and comes first, U+00FF is FF 00 00 00 and comes last. A prefix
    // precedes the longer key.
    const std::vector<std::u32string> expected{U"\u0100", U"Z", U"a", U"ab", U"abc", U"\u00FF"};
    EXPECT_EQ(order, expected);
}

TEST(Dictionary, MissingKeysReadAsSharedEmptyValuesWithoutInserting) {
    // These must be const, so that indexing picks the reading form.
    const Dictionary<Binary> binaries;
    const Dictionary<String> strings;
    const Dictionary<Any> anys;
    EXPECT_TRUE(binaries["x"].isEmpty());
    EXPECT_TRUE(strings["x"].isEmpty());
    EXPECT_TRUE(anys["x"].isEmpty());
    // Equal addresses show that missing keys share one empty object rather than getting one each.
    EXPECT_EQ(&binaries["x"], &binaries["y"]);
    EXPECT_EQ(binaries.count() + strings.count() + anys.count(), 0);

    Dictionary<String> dict;
    dict["k"] = "v";  // write access inserts
    dict["k"] = "w";  // and replaces
    EXPECT_EQ(dict.count(), 1);
    EXPECT_EQ(dict.get("k").utf8(), "w");
    EXPECT_TRUE(dict.remove("k"));
    EXPECT_FALSE(dict.contains("k"));
}

TEST(Array, ChecksEveryIndexedAccess) {
    Array<int> items{1, 2, 3};
    EXPECT_EQ(items[2], 3);
    // The cases sit around the valid range 0 to 2: just below, the count itself, and far above.
    for (int bad : {-1, 3, 100}) {
        try {
            (void)items[bad];
            FAIL() << bad;
        } catch (const OutOfRangeException& e) {
            EXPECT_EQ(e.message.utf8(),
                      "OutOfRangeException. Index " + std::to_string(bad) + " out of range [0, 3)");
        }
    }
    EXPECT_THROW(items.removeAt(3), OutOfRangeException);
    // Unlike removeAt and indexing, insert clamps its position: -5 puts 0 at the front and 99 puts
    // 4 at the end.
    items.insert(-5, 0);
    items.insert(99, 4);
    // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(items, (Array<int>{0, 1, 2, 3, 4}));
    Array<int> copy(items);
    copy[0] = 9;
    EXPECT_EQ(items[0], 0);
}

TEST(Queue, PopsInOrderAndLeavesOutputAloneWhenEmpty) {
    Queue<String> queue;
    queue.push("a");
    queue.push("b");
    EXPECT_EQ(queue.front().utf8(), "a");
    String out;
    EXPECT_TRUE(queue.pop(out));
    EXPECT_EQ(out.utf8(), "a");
    EXPECT_TRUE(queue.pop(out));
    EXPECT_EQ(out.utf8(), "b");
    EXPECT_FALSE(queue.pop(out));
    // The failed pop keeps the last value instead of clearing it.
    EXPECT_EQ(out.utf8(), "b");
    EXPECT_TRUE(queue.isEmpty());
}

TEST(Set, CollapsesDuplicates) {
    const jx::core::Set<char32_t> set{U'a', U'b', U'a'};
    EXPECT_EQ(set.count(), 2);
    EXPECT_TRUE(set.contains(U'b'));
    EXPECT_FALSE(set.contains(U'c'));
}
