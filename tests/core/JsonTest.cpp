/*
 * Checks the JSON reader and writer through fromJson and toJson, and the JsonParser and
 * JsonBuilder objects through their begin and end protocol. Text becomes a tree of Any values
 * holding dictionaries, arrays, strings, numbers and booleans, with null as an empty Any; the
 * writer turns such a tree back into compact or indented text. Later tests send documents through
 * both directions, which works because the compact form has one fixed key order and number format.
 */
#include <gtest/gtest.h>

#include <string>

#include "jx/core/Json.h"

using jx::core::Any;
using jx::core::Array;
using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::JsonBuilder;
using jx::core::JsonParser;
using jx::core::String;
using jx::core::Type;

namespace {

// A failed parse is recorded with the text but does not stop the test, so the caller still
// receives a value, which is then an empty Any.
Any parsed(const char* text) {
    Any out;
    EXPECT_TRUE(jx::core::fromJson(String(text), out)) << text;
    return out;
}

bool parses(const std::string& text) {
    Any out;
    return jx::core::fromJson(String(text.c_str()), out);
}

// Relies on the default layout of toJson, which adds no whitespace; expected strings in the
// callers depend on that.
std::string compact(const Any& value) {
    String out;
    EXPECT_TRUE(jx::core::toJson(value, out));
    return out.utf8();
}

}  // namespace

TEST(JsonParse, MapsValuesToAnyTypes) {
    const Any doc = parsed(" { \"a\" : [ 1 , 2.5 , \"x\" , true , null ] } ");
    const auto& dict = doc.cast<Dictionary<Any>>();
    ASSERT_EQ(dict.count(), 1);
    const auto& items = dict["a"].cast<Array<Any>>();
    ASSERT_EQ(items.count(), 5);
    // The literal 1 fits the narrowest integer type, so the element is held as signed char and is
    // asked for as such.
    EXPECT_EQ(items[0].cast<signed char>(), 1);
    EXPECT_EQ(items[1].cast<double>(), 2.5);
    EXPECT_EQ(items[2].cast<String>().utf8(), "x");
    EXPECT_EQ(items[3].cast<bool>(), true);
    EXPECT_TRUE(items[4].isEmpty());
}

TEST(JsonParse, NumbersTakeTheNarrowestType) {
    // The rows sit around type limits: 300 is above 127, -32769 is one below the smallest short,
    // and 5000000000 exceeds an int. Twenty nines do not fit 64 bits and saturate at INT64_MAX
    // instead of failing or turning into a double.
    struct Row {
        const char* text;
        Type type;
        long long value;
    } rows[] = {
        {"127", Type::of<signed char>(), 127},
        {"-128", Type::of<signed char>(), -128},
        {"300", Type::of<short>(), 300},
        {"-32769", Type::of<int>(), -32769},
        {"70000", Type::of<int>(), 70000},
        {"5000000000", Type::of<long long>(), 5000000000LL},
        {"99999999999999999999", Type::of<long long>(), INT64_MAX},
    };
    for (const auto& row : rows) {
        const Any v = parsed(row.text);
        EXPECT_EQ(v.type(), row.type) << row.text;
        EXPECT_EQ(v.toLongLong(), row.value) << row.text;
    }
}

// A fraction or an exponent makes a double, however whole its value.
TEST(JsonParse, FractionOrExponentReadsAsDouble) {
    struct Row {
        const char* text;
        double value;
    } rows[] = {
        {"-1.0", -1.0}, {".5e2", 50.0},    {"1e5", 100000.0},   {"1E5", 100000.0},
        {"2e-1", 0.2},  {"-3e+2", -300.0}, {"[1.5E3]", 1500.0},
    };
    for (const auto& row : rows) {
        Any v = parsed(row.text);
        // The "[1.5E3]" row puts a number directly before a bracket, to show that scanning ends
        // there. It is unwrapped here so that all rows share the checks below; for a bare number
        // get() yields null.
        if (const auto* items = v.get<Array<Any>>())
            v = (*items)[0];
        ASSERT_EQ(v.type(), Type::of<double>()) << row.text;
        EXPECT_DOUBLE_EQ(v.cast<double>(), row.value) << row.text;
    }
}

TEST(JsonParse, DecodesStringEscapes) {
    // Expected values are compared as 32-bit units, which makes the surrogate row visible: two
    // escapes stay two units. The last row shows that a raw tab inside a string is accepted
    // without an escape.
    struct Row {
        const char* text;
        std::u32string value;
    } rows[] = {
        {R"("\u00e9")", U"\u00e9"},
        {R"("\u00E9\/\\\"")", U"\u00e9/\\\""},
        {R"("\b\f\n\r\t")", U"\b\f\n\r\t"},
        {R"("\ud83d\ude00")", std::u32string{0xD83D, 0xDE00}},  // halves are not paired
        {"\"raw\ttab \xC3\xA9\"", U"raw\ttab \u00e9"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parsed(row.text).cast<String>().str(), row.value) << row.text;
}

TEST(JsonParse, RejectsMalformedText) {
    // The rows cover bad escapes, unclosed strings and containers, trailing commas, missing commas
    // and colons, unquoted keys, and literals that are cut short or in the wrong case. Blank text
    // is an error too, not a null value.
    const char* rows[] = {
        R"("\x")", R"("\u12g4")", R"("\u12")",  R"("open)", "[1,]", R"({"a":1,})",
        "[1 2]",   "[1 true]",    R"({"a" 1})", R"({a:1})", "",     "   ",
        "[",       "{",           "tru",        "True",     "NULL", R"({"a":})",
    };
    for (const char* text : rows)
        EXPECT_FALSE(parses(text)) << text;
}

TEST(JsonParse, AcceptsEdgeForms) {
    EXPECT_EQ(parsed("[]").cast<Array<Any>>().count(), 0);
    EXPECT_EQ(parsed("{}").cast<Dictionary<Any>>().count(), 0);
    EXPECT_EQ(parsed("{} trailing").cast<Dictionary<Any>>().count(), 0);  // text after the value is ignored
    // Reading stops once the literal is complete, so the rest counts as ignored trailing text.
    EXPECT_EQ(parsed("trueish").cast<bool>(), true);
    // With a repeated key the later value wins.
    EXPECT_EQ(parsed(R"({"k":1,"k":2})").cast<Dictionary<Any>>()["k"].toInt(), 2);
}

TEST(JsonParse, BoundsNestingDepth) {
    const int limit = JsonParser::kMaxDepth;
    const std::string ok = std::string(limit, '[') + std::string(limit, ']');
    // One level beyond the limit, but otherwise well formed, so depth is the one reason for
    // rejection.
    const std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
    EXPECT_TRUE(parses(ok));
    EXPECT_FALSE(parses(deep));
    std::string objects;
    // Runs limit + 1 times, because the bound is inclusive. Objects are thus held to the same
    // limit as arrays.
    for (int i = 0; i <= limit; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(limit + 1, '}');
    EXPECT_FALSE(parses(objects));
    // A huge unterminated prefix must fail without exhausting the stack.
    EXPECT_FALSE(parses(std::string(1000000, '[')));
}

TEST(JsonParse, FromJsonChecksTopLevelTypeAndKeepsOutputOnFailure) {
    Dictionary<Any> dict;
    dict["keep"] = Any(1);
    EXPECT_FALSE(jx::core::fromJson("[1]", dict));
    // Breaks off after a key has been read, so it shows that a partly parsed result does not reach
    // the caller's dictionary.
    EXPECT_FALSE(jx::core::fromJson("{\"a\":", dict));
    EXPECT_EQ(dict.count(), 1);
    EXPECT_TRUE(jx::core::fromJson(R"({"b":2})", dict));
    // A successful parse replaces the whole dictionary; it does not merge the new members into the
    // old ones.
    EXPECT_FALSE(dict.contains("keep"));
    EXPECT_EQ(dict["b"].toInt(), 2);

    Array<Any> array{Any(5)};
    EXPECT_FALSE(jx::core::fromJson("{}", array));
    EXPECT_EQ(array.count(), 1);
    EXPECT_TRUE(jx::core::fromJson("[true,false]", array));
    EXPECT_EQ(array.count(), 2);

    Any any(7);
    EXPECT_FALSE(jx::core::fromJson("nul", any));
    EXPECT_EQ(any.toInt(), 7);
}

// A parser holds one text at a time: begin is refused until end releases the previous text.
// Between the two, parse may be repeated and gives the same result.
TEST(JsonParse, ParserLifecycle) {
    JsonParser parser;
    Any out;
    EXPECT_FALSE(parser.parse(out));  // not started
    EXPECT_TRUE(parser.begin("[1]"));
    EXPECT_FALSE(parser.begin("[2]"));
    EXPECT_TRUE(parser.parse(out));
    EXPECT_TRUE(parser.parse(out));  // position returns to the start
    EXPECT_EQ(out.cast<Array<Any>>()[0].toInt(), 1);
    parser.end();
    EXPECT_TRUE(parser.begin("2"));
    EXPECT_TRUE(parser.parse(out));
    EXPECT_EQ(out.toInt(), 2);
}

TEST(JsonBuild, WritesEveryMappedType) {
    // Numbers follow the shortest plain form, so 3.0 loses its fraction and 1e20 keeps an
    // exponent. Binary content is replaced by a fixed marker and cannot be read back. A slash, the
    // control character 0x01 and non-ASCII text pass through unescaped.
    struct Row {
        const char* name;
        Any value;
        const char* json;
    } rows[] = {
        {"null", Any(), "null"},
        {"int8", Any(static_cast<signed char>(-3)), "-3"},
        {"int16", Any(static_cast<short>(300)), "300"},
        {"int32", Any(70000), "70000"},
        {"int64", Any(5000000000LL), "5000000000"},
        {"double", Any(0.5), "0.5"},
        {"whole double", Any(3.0), "3"},
        {"big double", Any(1e20), "1e+20"},
        {"bool", Any(false), "false"},
        {"binary", Any(Binary("secret")), "\"<BINARY>\""},
        {"escapes", Any("q\"t\tb\\r\rn\nf\fb\b"), R"("q\"t\tb\\r\rn\nf\fb\b")"},
        {"unescaped", Any("/\x01\xC3\xA9"), "\"/\x01\xC3\xA9\""},
        {"empty array", Any(Array<Any>{}), "[]"},
        {"array", Any(Array<Any>{Any(1), Any("x"), Any()}), R"([1,"x",null])"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(compact(row.value), row.json) << row.name;
}

TEST(JsonBuild, WritesMembersInKeyOrder) {
    // Inserted out of order to show that the output is sorted by key and not by insertion. The
    // quote in the third key checks that keys are escaped like string values.
    Dictionary<Any> dict;
    dict["b"] = Any(2);
    dict["a"] = Any(Dictionary<Any>{});
    dict["k\"ey"] = Any(3);
    String out;
    ASSERT_TRUE(jx::core::toJson(dict, out));
    EXPECT_EQ(out.utf8(), R"({"a":{},"b":2,"k\"ey":3})");
}

TEST(JsonBuild, PrettyLayoutUsesCrLfAndTabs) {
    Dictionary<Any> dict;
    dict["a"] = Any(1);
    dict["b"] = Any(Array<Any>{Any(true)});
    String out;
    ASSERT_TRUE(jx::core::toJson(dict, out, true));
    // Members sit one tab deep and array elements two, and the closing bracket returns to the
    // depth of its member. No space follows the colon.
    EXPECT_EQ(out.utf8(), "{\r\n\t\"a\":1,\r\n\t\"b\":[\r\n\t\ttrue\r\n\t]\r\n}");

    Dictionary<Any> nested;
    nested["e"] = Any(Array<Any>{});
    // The same String is reused, so the exact match below also shows that toJson replaces earlier
    // content rather than appending. Empty containers still take two lines in this layout.
    ASSERT_TRUE(jx::core::toJson(nested, out, true));
    EXPECT_EQ(out.utf8(), "{\r\n\t\"e\":[\r\n\t]\r\n}");
    ASSERT_TRUE(jx::core::toJson(Dictionary<Any>{}, out, true));
    EXPECT_EQ(out.utf8(), "{\r\n}");
}

TEST(JsonBuild, BuilderLifecycle) {
    String out("stale");
    JsonBuilder builder;
    EXPECT_FALSE(builder.build(Any(1), out));  // not started
    EXPECT_TRUE(builder.begin(false));
    // Refused although the argument differs: a started builder does not switch settings.
    EXPECT_FALSE(builder.begin(true));
}

TEST(Json, RoundTripsADocument) {
    // Already in the writer's own form, with sorted keys and no whitespace; otherwise comparing
    // the output with this text would fail.
    const char* text =
        R"({"api":{"hosts":["a.example","b.example"],"port":443},"key":"k\\\"v","ratio":0.25})";
    Dictionary<Any> dict;
    ASSERT_TRUE(jx::core::fromJson(text, dict));
    String out;
    ASSERT_TRUE(jx::core::toJson(dict, out));
    EXPECT_EQ(out.utf8(), text);
    String pretty;
    ASSERT_TRUE(jx::core::toJson(dict, pretty, true));
    Dictionary<Any> back;
    ASSERT_TRUE(jx::core::fromJson(pretty, back));
    ASSERT_TRUE(jx::core::toJson(back, out));
    EXPECT_EQ(out.utf8(), text);
}

// What the builder writes reads back as the same number. A whole double is written without a fraction
// and so comes back as an integer of the same value.
TEST(Json, BuiltNumbersReadBackWithTheirValue) {
    // The stored type may change while the text does not: 3.0 is written as "3" and returns as
    // signed char, whereas 1e20 is written with an exponent and stays a double. For that reason
    // the loop compares the text of both values.
    struct Row {
        Any value;
        Type back;
    } rows[] = {
        {Any(70000), Type::of<int>()},
        {Any(1e20), Type::of<double>()},
        {Any(-2.5e-7), Type::of<double>()},
        {Any(3.0), Type::of<signed char>()},
    };
    for (const auto& row : rows) {
        const std::string text = compact(row.value);
        const Any back = parsed(text.c_str());
        EXPECT_EQ(back.type(), row.back) << text;
        EXPECT_EQ(compact(back), text);
    }
}
