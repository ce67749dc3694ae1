/*
 * Pins how a value holder converts, casts and copies. A table pairs held values with the expected
 * text, truth and two integer widths, and one loop runs the four conversions over it; these give a
 * fallback for types that do not fit. cast, by contrast, demands the exact held type and throws
 * otherwise, and the copy tests use the reference it returns to change one holder and look at the
 * other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "jx/core/Any.h"

using jx::core::Any;
using jx::core::Array;
using jx::core::BadAnyCastException;
using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::String;

namespace {

struct Row {
    const char* name;
    Any value;
    const char* text;
    // Text is true when it spells "true" in any case, without padding; "1" and "12abc" are false
    // although they convert to nonzero integers.
    bool truth;
    int asInt;
    long long asLong;
};

std::vector<Row> conversionRows() {
    // The dictionary is filled so that its empty text and false result come from the type, not
    // from a lack of entries.
    Dictionary<Any> dict;
    dict["k"] = Any(1);
    // Wide integers keep their low 32 bits in toInt: 4294967297 is 2^32 + 1 and gives 1. Text is
    // read as 64 bits first, so the huge text saturates to INT64_MAX, whose low 32 bits are -1. A
    // double saturates at each width instead, and truncates toward zero: -2.9 gives -2. The
    // doubles 1.0 and -1.0 are false while 2.0 and -2.9 are true.
    return {
        {"empty", Any(), "", false, 0, 0},
        {"int8", Any(static_cast<signed char>(-5)), "-5", true, -5, -5},
        {"int16", Any(static_cast<short>(300)), "300", true, 300, 300},
        {"int32 zero", Any(0), "0", false, 0, 0},
        {"int64 wide", Any(4294967297LL), "4294967297", true, 1, 4294967297LL},
        {"double half", Any(0.5), "0.5", false, 0, 0},
        {"double one", Any(1.0), "1", false, 1, 1},
        {"double minus one", Any(-1.0), "-1", false, -1, -1},
        {"double two", Any(2.0), "2", true, 2, 2},
        {"double minus two point nine", Any(-2.9), "-2.9", true, -2, -2},
        {"double big", Any(1e20), "1e+20", true, INT32_MAX, INT64_MAX},
        {"bool true", Any(true), "true", true, 1, 1},
        {"bool false", Any(false), "false", false, 0, 0},
        {"text TRUE", Any("TRUE"), "TRUE", true, 0, 0},
        {"text padded", Any(" true"), " true", false, 0, 0},
        {"text 1", Any("1"), "1", false, 1, 1},
        {"text 12abc", Any("12abc"), "12abc", false, 12, 12},
        {"text wide", Any("-4294967297"), "-4294967297", false, -1, -4294967297LL},
        {"text huge", Any("99999999999999999999"), "99999999999999999999", false, -1, INT64_MAX},
        {"binary", Any(Binary("True")), "True", true, 0, 0},
        {"binary number", Any(Binary(" 77")), " 77", false, 77, 77},
        {"binary malformed", Any(Binary("\xC3")), "", false, 0, 0},
        {"array", Any(Array<Any>{Any(1)}), "", false, 0, 0},
        {"dictionary", Any(dict), "", false, 0, 0},
    };
}

}  // namespace

TEST(AnyConversions, FollowTheHeldType) {
    for (const Row& row : conversionRows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.value.toString().utf8(), row.text);
        EXPECT_EQ(row.value.toBool(), row.truth);
        EXPECT_EQ(row.value.toInt(), row.asInt);
        EXPECT_EQ(row.value.toLongLong(), row.asLong);
    }
}

TEST(AnyCast, WrongTypeNamesBothTypes) {
    Any value(7);
    try {
        (void)value.cast<String>();
        FAIL() << "no exception";
    } catch (const BadAnyCastException& e) {
        // The names are the mangled ones of the Itanium C++ ABI, i for int, so this text depends
        // on the compiler's ABI.
        EXPECT_EQ(e.message.utf8(), "BadAnyCastException. Can not cast i to N2jx4core6StringE");
    }
    Any empty;
    EXPECT_THROW((void)empty.cast<int>(), BadAnyCastException);
    EXPECT_EQ(empty.type(), jx::core::Type());
    // The failed cast above has left the held value as it was.
    EXPECT_EQ(value.cast<int>(), 7);
}

TEST(AnyCopy, IsDeep) {
    Any a(Array<Any>{Any(1), Any("x")});
    Any b(a);
    b.cast<Array<Any>>().append(Any(true));
    EXPECT_EQ(a.cast<Array<Any>>().count(), 2);
    EXPECT_EQ(b.cast<Array<Any>>().count(), 3);
    // The same check for assignment: a change to an element of c must not reach b.
    Any c;
    c = b;
    c.cast<Array<Any>>()[0] = Any(9);
    EXPECT_EQ(b.cast<Array<Any>>()[0].toInt(), 1);
}
