/*
 * One-call conversions between values and JSON text, each with its own short-lived JsonBuilder or
 * JsonParser, so no state carries over between calls. The two container forms of fromJson() parse
 * into an Any first and then demand that the outermost value has the wanted type; on failure they
 * leave out untouched.
 */
#include "jx/core/Json.h"

namespace jx::core {

namespace {

template <typename T>
bool buildOnce(const T& value, String& out, bool pretty) {
    JsonBuilder builder;
    builder.begin(pretty);
    return builder.build(value, out);
}

bool parseOnce(const String& text, Any& out) {
    JsonParser parser;
    parser.begin(text);
    return parser.parse(out);
}

}  // namespace

bool toJson(const Dictionary<Any>& value, String& out, bool pretty) {
    return buildOnce(value, out, pretty);
}

bool toJson(const Array<Any>& value, String& out, bool pretty) {
    return buildOnce(value, out, pretty);
}

bool toJson(const Any& value, String& out, bool pretty) {
    return buildOnce(value, out, pretty);
}

bool fromJson(const String& text, Dictionary<Any>& out) {
    Any value;
    if (!parseOnce(text, value))
        return false;
    // Points into value, so the content can be moved out without a copy; text such as "[1]" gives
    // null here.
    auto* object = value.get<Dictionary<Any>>();
    if (!object)
        return false;
    out = std::move(*object);
    return true;
}

bool fromJson(const String& text, Array<Any>& out) {
    Any value;
    if (!parseOnce(text, value))
        return false;
    auto* array = value.get<Array<Any>>();
    if (!array)
        return false;
    out = std::move(*array);
    return true;
}

bool fromJson(const String& text, Any& out) {
    return parseOnce(text, out);
}

}  // namespace jx::core
