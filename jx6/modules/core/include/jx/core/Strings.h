#pragma once

#include "jx/core/Array.h"
#include "jx/core/String.h"

namespace jx::core {

// A list of texts with split and join.
class Strings : public Array<String> {
  public:
    using Array<String>::Array;
    Strings() = default;

    // "" gives no element; an empty separator gives the whole text; "a,b," gives a, b and "".
    static Strings split(const String& text, const String& separator);

    virtual String join() const { return join(String()); }
    virtual String join(const String& separator) const;
    // Replaces the content of out.
    virtual void join(String& out, const String& separator) const;
};

}  // namespace jx::core
