#pragma once

#include <cstdint>

#include "jx/core/String.h"

namespace jx::core {

// Text forms of numbers, used by every log line, message, JSON document and protocol field.
//   format:    decimal ("%d" / "%lld")
//   formatHex: lower-case hex of the magnitude, "-" first for negative values (-255 gives "-ff")
//   parse:     leading white space skipped, optional sign, digits up to the first other character,
//              no digits gives 0; the 64-bit value is then reduced to the type's width
//   parseHex:  hex digits read right to left up to the first non-digit; negative when the text
//              starts with "-" ("0x1F" gives 31, "-1f" gives -31, "" gives 0)
template <typename T>
struct IntegerText {
    static String format(T value);
    static String formatHex(T value);
    static T parse(const String& text);
    static T parseHex(const String& text);
};

using Int8 = IntegerText<int8_t>;
using Int16 = IntegerText<int16_t>;
using Int32 = IntegerText<int32_t>;
using Int64 = IntegerText<int64_t>;

extern template struct IntegerText<int8_t>;
extern template struct IntegerText<int16_t>;
extern template struct IntegerText<int32_t>;
extern template struct IntegerText<int64_t>;

struct Double {
    static constexpr double MAX = 1.7976931348623157e308;
    static constexpr double MIN = -1.7976931348623157e308;
    static constexpr double EPSILON = 2.220446049250313e-16;
    static const double POSITIVE_INFINITY;
    static const double NEGATIVE_INFINITY;

    static String format(double value);                   // "%lg"
    static String formatFixed(double value, int digits);  // "%.<digits>lf"
    static double parse(const String& text);              // one "%lf" value, 0 when none
    static bool nearlyEqual(double a, double b);          // |a - b| < EPSILON
    static bool isNaN(double value);
};

struct Bool {
    static String format(bool value) { return value ? String("true") : String("false"); }
    static bool parse(const String& text) { return text.toBool(); }
};

}  // namespace jx::core
