/*
 * Defines the error values of the core, which differ by type and by the text their constructors
 * pass to the root, so a handler can catch one kind or all of them through Exception.
 */
#pragma once

#include "jx/core/String.h"

namespace jx::core {

// A forward declaration is enough because BadAnyCastException only takes references to it.
class Type;

// Root of the core's error values; thrown by value, caught by reference.
class Exception {
  public:
    Exception() = default;
    // Inside the initializer, the name in parentheses is the parameter, which hides the member of
    // the same name.
    explicit Exception(String message) : message(std::move(message)) {}
    virtual ~Exception() = default;

    // "[JX Exception: " + run-time type name + "] " + message
    virtual String fullText() const;

    String message;
};

class OutOfRangeException : public Exception {
  public:
    OutOfRangeException() : Exception("OutOfRangeException") {}
    OutOfRangeException(int index, int count);
};

class NotSupportException : public Exception {
  public:
    NotSupportException() : Exception("NotSupportException") {}
    explicit NotSupportException(const String& what);
};

class InvalidCastException : public Exception {
  public:
    InvalidCastException() : Exception("InvalidCastException") {}
    explicit InvalidCastException(const String& targetName);
};

class OutOfDomainException : public Exception {
  public:
    OutOfDomainException() : Exception("OutOfDomainException") {}
    explicit OutOfDomainException(int value);
    // A 64-bit integer argument is ambiguous between the int and double overloads, so cast it
    // first.
    explicit OutOfDomainException(double value);
};

class BadAnyCastException : public Exception {
  public:
    BadAnyCastException(const Type& held, const Type& wanted);
};

class BadVariantCastException : public Exception {
  public:
    BadVariantCastException() : Exception("BadVariantCastException") {}
};

class ThreadStartException : public Exception {
  public:
    ThreadStartException() : Exception("Can not start the thread.") {}
};

}  // namespace jx::core
