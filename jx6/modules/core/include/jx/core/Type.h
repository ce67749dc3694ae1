#pragma once

#include <typeinfo>

#include "jx/core/String.h"

namespace jx::core {

// Run-time type handle. Two Types are equal when they denote the same type; the default denotes void.
class Type {
  public:
    Type() : m_info(&typeid(void)) {}
    explicit Type(const std::type_info& info) : m_info(&info) {}
    virtual ~Type() = default;

    template <typename T>
    static Type of() {
        return Type(typeid(T));
    }

    // The ABI's (mangled) name: "i" for int, "x" for long long, nested-name form for classes.
    virtual String name() const { return String(m_info->name()); }

    friend bool operator==(const Type& a, const Type& b) { return *a.m_info == *b.m_info; }
    friend bool operator!=(const Type& a, const Type& b) { return !(a == b); }

  private:
    const std::type_info* m_info;
};

}  // namespace jx::core
