#pragma once

#include "jx/core/Any.h"
#include "jx/core/JsonBuilder.h"
#include "jx/core/JsonParser.h"
#include "jx/core/String.h"

namespace jx::core {

// One-shot JSON helpers over JsonBuilder and JsonParser.
//
// toJson clears out and writes the value; false when the tree holds a type JSON cannot carry (the text
// written so far stays in out).
bool toJson(const Dictionary<Any>& value, String& out, bool pretty = false);
bool toJson(const Array<Any>& value, String& out, bool pretty = false);
bool toJson(const Any& value, String& out, bool pretty = false);

// fromJson replaces out only on success: the text must parse and, for the Dictionary and Array forms,
// its top-level value must be an object or an array respectively.
bool fromJson(const String& text, Dictionary<Any>& out);
bool fromJson(const String& text, Array<Any>& out);
bool fromJson(const String& text, Any& out);

}  // namespace jx::core
