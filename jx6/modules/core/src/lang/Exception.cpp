/*
 * Builds the message texts of the exception types. Each constructor formats its arguments into one
 * sentence for the Exception base, and fullText() adds a prefix with the type name when the text
 * is requested; the thread code uses that form to report an uncaught exception.
 */
#include "jx/core/Exception.h"

#include <typeinfo>

#include "jx/core/Number.h"
#include "jx/core/Type.h"

namespace jx::core {

String Exception::fullText() const {
    return "[JX Exception: " + Type(typeid(*this)).name() + "] " + message;
}

// The range is half open, so an index equal to the count is outside: index 3 with count 3 reads
// "Index 3 out of range [0, 3)".
OutOfRangeException::OutOfRangeException(int index, int count)
    : Exception("OutOfRangeException. Index " + Int32::format(index) + " out of range [0, " +
                Int32::format(count) + ")") {}

NotSupportException::NotSupportException(const String& what)
    : Exception("NotSupportException. '" + what + "' is not supported.") {}

InvalidCastException::InvalidCastException(const String& targetName)
    : Exception("InvalidCastException. Invalid cast to '" + targetName + "'.") {}

OutOfDomainException::OutOfDomainException(int value)
    : Exception("OutOfDomainException. Integer value '" + Int32::format(value) + "' out of domain.") {}

OutOfDomainException::OutOfDomainException(double value)
    : Exception("OutOfDomainException. Double value '" + Double::format(value) + "' out of domain.") {}

BadAnyCastException::BadAnyCastException(const Type& held, const Type& wanted)
    : Exception("BadAnyCastException. Can not cast " + held.name() + " to " + wanted.name()) {}

}  // namespace jx::core
