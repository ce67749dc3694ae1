/*
 * Converts the value held by an Any to text, bool, long long or int. Each method probes the held
 * type with get<T>() and converts at the first match; a type outside its list gives an empty
 * String, false or 0. Binary is decoded as UTF-8 and then handled as text. The integer conversions
 * share truncateDouble for doubles, so those saturate, while a long long read as int wraps.
 */
#include "jx/core/Any.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "jx/core/Number.h"

namespace jx::core {

namespace {

// Truncation toward zero; values outside the target range saturate and NaN gives 0, so the conversion
// never has undefined behaviour.
template <typename I>
I truncateDouble(double v) {
    if (std::isnan(v))
        return 0;
    if (v <= static_cast<double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    // For long long the maximum becomes 2^63 as a double, one more than the type can hold. The
    // comparison must therefore be >=, or 2^63 itself would reach the cast below and overflow.
    if (v >= static_cast<double>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

}  // namespace

String Any::toString() const {
    if (const auto* s = get<String>())
        return *s;
    if (const auto* b = get<Binary>())
        return fromUtf8(*b);
    // The small integer types widen to int and share one formatter, so a signed char of 65 is
    // written as a number, not as the letter A.
    if (const auto* v = get<signed char>())
        return Int32::format(*v);
    if (const auto* v = get<short>())
        return Int32::format(*v);
    if (const auto* v = get<int>())
        return Int32::format(*v);
    if (const auto* v = get<long long>())
        return Int64::format(*v);
    if (const auto* v = get<double>())
        return Double::format(*v);
    if (const auto* v = get<bool>())
        return Bool::format(*v);
    return String();
}

bool Any::toBool() const {
    if (const auto* v = get<bool>())
        return *v;
    if (const auto* v = get<signed char>())
        return *v != 0;
    if (const auto* v = get<short>())
        return *v != 0;
    if (const auto* v = get<int>())
        return *v != 0;
    if (const auto* v = get<long long>())
        return *v != 0;
    // Only magnitudes above 1 count as true; 1.0 itself is false.
    if (const auto* v = get<double>())
        return *v > 1.0 || *v < -1.0;
    if (const auto* s = get<String>())
        return s->toBool();
    if (const auto* b = get<Binary>())
        return fromUtf8(*b).toBool();
    return false;
}

long long Any::toLongLong() const {
    if (const auto* v = get<long long>())
        return *v;
    if (const auto* v = get<signed char>())
        return *v;
    if (const auto* v = get<short>())
        return *v;
    if (const auto* v = get<int>())
        return *v;
    if (const auto* v = get<double>())
        return truncateDouble<long long>(*v);
    if (const auto* s = get<String>())
        return Int64::parse(*s);
    if (const auto* b = get<Binary>())
        return Int64::parse(fromUtf8(*b));
    if (const auto* v = get<bool>())
        return *v ? 1 : 0;
    return 0;
}

int Any::toInt() const {
    if (const auto* v = get<int>())
        return *v;
    if (const auto* v = get<signed char>())
        return *v;
    if (const auto* v = get<short>())
        return *v;
    // Keeps the low 32 bits instead of saturating: 4294967297 (2^32 + 1) gives 1, while the same
    // value held as a double gives 2147483647.
    if (const auto* v = get<long long>())
        return static_cast<int>(static_cast<uint32_t>(*v));
    if (const auto* v = get<double>())
        return truncateDouble<int>(*v);
    if (const auto* s = get<String>())
        return Int32::parse(*s);
    if (const auto* b = get<Binary>())
        return Int32::parse(fromUtf8(*b));
    if (const auto* v = get<bool>())
        return *v ? 1 : 0;
    return 0;
}

}  // namespace jx::core
