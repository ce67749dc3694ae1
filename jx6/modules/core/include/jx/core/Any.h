#pragma once

#include <memory>
#include <utility>

#include "jx/core/Array.h"
#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/Exception.h"
#include "jx/core/String.h"
#include "jx/core/Type.h"

namespace jx::core {

// Dynamic value: nothing, or one of signed char, short, int, long long, double, bool, String, Binary,
// Array<Any> or Dictionary<Any>. Copies are deep. Decoded JSON and the start configuration are Any trees.
class Any {
  public:
    class PlaceHolder {
      public:
        virtual ~PlaceHolder() = default;
        virtual Type type() const = 0;
        virtual std::unique_ptr<PlaceHolder> clone() const = 0;
    };

    template <typename T>
    class Holder : public PlaceHolder {
      public:
        explicit Holder(T v) : value(std::move(v)) {}
        Type type() const override { return Type::of<T>(); }
        std::unique_ptr<PlaceHolder> clone() const override { return std::make_unique<Holder<T>>(value); }
        T value;
    };

    Any() = default;
    Any(const Any& other) : m_holder(other.m_holder ? other.m_holder->clone() : nullptr) {}
    Any(Any&&) noexcept = default;
    Any& operator=(const Any& other) {
        if (this != &other)
            m_holder = other.m_holder ? other.m_holder->clone() : nullptr;
        return *this;
    }
    Any& operator=(Any&&) noexcept = default;
    virtual ~Any() = default;

    Any(signed char v) : m_holder(make(v)) {}  // NOLINT(google-explicit-constructor): values read naturally
    Any(short v) : m_holder(make(v)) {}        // NOLINT
    Any(int v) : m_holder(make(v)) {}          // NOLINT
    Any(long long v) : m_holder(make(v)) {}    // NOLINT
    Any(long v) : m_holder(make(static_cast<long long>(v))) {}  // NOLINT
    Any(double v) : m_holder(make(v)) {}                        // NOLINT
    Any(bool v) : m_holder(make(v)) {}                          // NOLINT
    Any(String v) : m_holder(make(std::move(v))) {}             // NOLINT
    Any(const char* v) : m_holder(make(String(v))) {}           // NOLINT
    Any(const char32_t* v) : m_holder(make(String(v))) {}       // NOLINT
    Any(Binary v) : m_holder(make(std::move(v))) {}             // NOLINT
    Any(Array<Any> v) : m_holder(make(std::move(v))) {}         // NOLINT
    Any(Dictionary<Any> v) : m_holder(make(std::move(v))) {}    // NOLINT

    bool isEmpty() const { return !m_holder; }
    Type type() const { return m_holder ? m_holder->type() : Type(); }
    template <typename T>
    bool is() const {
        return m_holder && m_holder->type() == Type::of<T>();
    }

    // The held T; BadAnyCastException(held type, T) when empty or holding another type.
    template <typename T>
    T& cast() {
        if (!is<T>())
            throw BadAnyCastException(type(), Type::of<T>());
        return static_cast<Holder<T>*>(m_holder.get())->value;
    }
    template <typename T>
    const T& cast() const {
        if (!is<T>())
            throw BadAnyCastException(type(), Type::of<T>());
        return static_cast<const Holder<T>*>(m_holder.get())->value;
    }
    // The held T, or null; for callers that branch on the type.
    template <typename T>
    const T* get() const {
        return is<T>() ? &static_cast<const Holder<T>*>(m_holder.get())->value : nullptr;
    }
    template <typename T>
    T* get() {
        return is<T>() ? &static_cast<Holder<T>*>(m_holder.get())->value : nullptr;
    }

    void clear() { m_holder.reset(); }
    void swap(Any& other) noexcept { m_holder.swap(other.m_holder); }

    // Lenient conversions; they never throw.
    String toString() const;
    bool toBool() const;
    int toInt() const;
    long long toLongLong() const;

  private:
    template <typename T>
    static std::unique_ptr<PlaceHolder> make(T v) {
        return std::make_unique<Holder<T>>(std::move(v));
    }

    std::unique_ptr<PlaceHolder> m_holder;
};

using AnyArray = Array<Any>;
using AnyDictionary = Dictionary<Any>;

}  // namespace jx::core
