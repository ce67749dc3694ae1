/*
 * Pins the exact text of the library's exceptions and the names of its type wrapper. Each row
 * throws one exception, which is caught through the base class and asked for its full text: a
 * prefix with the runtime type, then the message built by the constructor. The names are mangled
 * as in the Itanium C++ ABI, so the expected strings hold for compilers that follow it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jx/core/Exception.h"
#include "jx/core/Type.h"

using namespace jx::core;

TEST(Exception, FullTextsNameTheMostDerivedType) {
    // In a mangled name the number before a part is its length, as in 19OutOfRangeException.
    // OutOfRangeException(5, 3) takes the index and the count, and prints the range with its end
    // excluded. OutOfDomainException picks the words "Integer" or "Double" by the type of its
    // argument.
    struct Row {
        std::function<void()> raise;
        const char* fullText;
    } rows[] = {
        {[] { throw Exception("plain"); }, "[JX Exception: N2jx4core9ExceptionE] plain"},
        {[] { throw OutOfRangeException(); },
         "[JX Exception: N2jx4core19OutOfRangeExceptionE] OutOfRangeException"},
        {[] { throw OutOfRangeException(5, 3); },
         "[JX Exception: N2jx4core19OutOfRangeExceptionE] OutOfRangeException. Index 5 out of range [0, 3)"},
        {[] { throw NotSupportException("ipv6"); },
         "[JX Exception: N2jx4core19NotSupportExceptionE] NotSupportException. 'ipv6' is not supported."},
        {[] { throw InvalidCastException("int"); },
         "[JX Exception: N2jx4core20InvalidCastExceptionE] InvalidCastException. Invalid cast to 'int'."},
        {[] { throw OutOfDomainException(-7); },
         "[JX Exception: N2jx4core20OutOfDomainExceptionE] OutOfDomainException. Integer value '-7' out of "
         "domain."},
        {[] { throw OutOfDomainException(0.5); },
         "[JX Exception: N2jx4core20OutOfDomainExceptionE] OutOfDomainException. Double value '0.5' out of "
         "domain."},
        {[] { throw BadAnyCastException(Type::of<long long>(), Type::of<double>()); },
         "[JX Exception: N2jx4core19BadAnyCastExceptionE] BadAnyCastException. Can not cast x to d"},
        {[] { throw BadVariantCastException(); },
         "[JX Exception: N2jx4core23BadVariantCastExceptionE] BadVariantCastException"},
        {[] { throw ThreadStartException(); },
         "[JX Exception: N2jx4core20ThreadStartExceptionE] Can not start the thread."},
    };
    for (const auto& row : rows) {
        try {
            // Must throw; if it returns, FAIL on the next line reports the row.
            row.raise();
            FAIL() << row.fullText;
        } catch (const Exception& e) {
            // The catch is by reference, so the object keeps its derived type; a copy into
            // Exception would name the base in each row.
            EXPECT_EQ(e.fullText().utf8(), row.fullText);
        }
    }
}

TEST(Type, NamesAndIdentity) {
    // A default Type stands for void, whose mangled name is v.
    EXPECT_EQ(Type().name().utf8(), "v");
    EXPECT_EQ(Type::of<int>().name().utf8(), "i");
    // signed char is a type of its own, with the code a, distinct from plain char, which is c.
    EXPECT_EQ(Type::of<signed char>().name().utf8(), "a");
    EXPECT_EQ(Type::of<short>().name().utf8(), "s");
    EXPECT_EQ(Type::of<bool>().name().utf8(), "b");
    EXPECT_EQ(Type::of<int>(), Type::of<int>());
    EXPECT_NE(Type::of<int>(), Type::of<long long>());
}
