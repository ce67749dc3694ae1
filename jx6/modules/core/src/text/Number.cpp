#include "jx/core/Number.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include "text/CharClass.h"

namespace jx::core {

namespace {

// Every formatted number goes through a buffer of this size; it bounds the longest form.
constexpr int kNumberBuffer = 36;

using charclass::hexDigit;
using charclass::isSpace;

// The printed form is ASCII, so widening byte by byte is the exact conversion.
String fromAscii(const char* text) {
    String out;
    for (const char* p = text; *p; ++p)
        out.append(static_cast<char32_t>(static_cast<unsigned char>(*p)));
    return out;
}

// Decimal 64-bit value: white space skipped, optional sign, digits up to the first other character.
// Saturates at the 64-bit limits instead of wrapping, so huge texts stay on the side of their sign.
int64_t parseDecimal64(const String& text) {
    const std::u32string& s = text.str();
    size_t i = 0;
    while (i < s.size() && isSpace(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == U'+' || s[i] == U'-'))
        negative = s[i++] == U'-';
    // Accumulate the magnitude as unsigned; the negative limit's magnitude is one more than the positive.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    uint64_t magnitude = 0;
    for (; i < s.size() && s[i] >= U'0' && s[i] <= U'9'; ++i) {
        const uint64_t digit = s[i] - U'0';
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            // Keep consuming digits: the value stays saturated.
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative)
        return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

// Low bits of a 64-bit value as T (two's complement reduction, well defined since C++20 and on every
// compiler this builds with).
template <typename T>
T reduce(uint64_t value) {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(value));
}

}  // namespace

template <typename T>
String IntegerText<T>::format(T value) {
    char buf[kNumberBuffer];
    if constexpr (sizeof(T) == 8) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    } else {
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
    }
    return fromAscii(buf);
}

template <typename T>
String IntegerText<T>::formatHex(T value) {
    // Magnitude as unsigned so the most negative value has one too.
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(value))
                                        : static_cast<uint64_t>(value);
    char buf[kNumberBuffer];
    std::snprintf(buf, sizeof buf, negative ? "-%llx" : "%llx", static_cast<unsigned long long>(magnitude));
    return fromAscii(buf);
}

template <typename T>
T IntegerText<T>::parse(const String& text) {
    return reduce<T>(static_cast<uint64_t>(parseDecimal64(text)));
}

template <typename T>
T IntegerText<T>::parseHex(const String& text) {
    const std::u32string& s = text.str();
    // Right to left; the running multiplier carries the sign. Unsigned arithmetic wraps like the
    // reduction to the type's width does, without signed overflow.
    uint64_t multiplier = !s.empty() && s[0] == U'-' ? ~uint64_t{0} : 1;
    uint64_t value = 0;
    for (size_t i = s.size(); i > 0; --i) {
        const int digit = hexDigit(s[i - 1]);
        if (digit < 0)
            break;
        value += static_cast<uint64_t>(digit) * multiplier;
        multiplier *= 16;
    }
    return reduce<T>(value);
}

template struct IntegerText<int8_t>;
template struct IntegerText<int16_t>;
template struct IntegerText<int32_t>;
template struct IntegerText<int64_t>;

const double Double::POSITIVE_INFINITY = std::numeric_limits<double>::infinity();
const double Double::NEGATIVE_INFINITY = -std::numeric_limits<double>::infinity();

String Double::format(double value) {
    char buf[kNumberBuffer];
    std::snprintf(buf, sizeof buf, "%lg", value);
    return fromAscii(buf);
}

String Double::formatFixed(double value, int digits) {
    // Large values in fixed notation are cut at the buffer's end, as every number form is.
    char buf[kNumberBuffer];
    std::snprintf(buf, sizeof buf, "%.*lf", digits < 0 ? 0 : digits, value);
    return fromAscii(buf);
}

double Double::parse(const String& text) {
    const std::string utf8 = text.utf8();
    const char* begin = utf8.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    return end == begin ? 0.0 : value;
}

bool Double::nearlyEqual(double a, double b) {
    return std::fabs(a - b) < EPSILON;
}

bool Double::isNaN(double value) {
    return std::isnan(value);
}

}  // namespace jx::core
