// JSON text from the service and the start configuration: parsing never fails badly, every parsed tree
// can be written, and a tree without doubles survives writing and reading back unchanged (doubles are
// written with six significant digits, so they are left out of that comparison).

#include "FuzzSupport.h"
#include "jx/core/Json.h"

namespace {

using jx::core::Any;
using jx::core::Array;
using jx::core::Dictionary;
using jx::core::String;

bool holdsDouble(const Any& value) {
    if (value.is<double>())
        return true;
    if (const auto* items = value.get<Array<Any>>()) {
        for (const Any& item : *items) {
            if (holdsDouble(item))
                return true;
        }
    }
    if (const auto* members = value.get<Dictionary<Any>>()) {
        for (const auto& member : *members) {
            if (holdsDouble(member.second))
                return true;
        }
    }
    return false;
}

void checkRoundTrip(const Any& value, bool pretty) {
    String written;
    FUZZ_CHECK(jx::core::toJson(value, written, pretty));
    if (holdsDouble(value))
        return;
    Any again;
    FUZZ_CHECK(jx::core::fromJson(written, again));
    String rewritten;
    FUZZ_CHECK(jx::core::toJson(again, rewritten, pretty));
    FUZZ_CHECK(rewritten == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const String text = jx::core::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));

    // One parser used twice gives the same answer: nothing of the first parse leaks into the second.
    jx::core::JsonParser parser;
    FUZZ_CHECK(parser.begin(text));
    Any first;
    Any second;
    const bool ok = parser.parse(first);
    FUZZ_CHECK(parser.parse(second) == ok);
    parser.end();
    if (!ok)
        return 0;

    String a;
    String b;
    FUZZ_CHECK(jx::core::toJson(first, a) && jx::core::toJson(second, b) && a == b);
    checkRoundTrip(first, false);
    checkRoundTrip(first, true);

    // The typed forms agree with the untyped one.
    Dictionary<Any> object;
    FUZZ_CHECK(jx::core::fromJson(text, object) == first.is<Dictionary<Any>>());
    Array<Any> array;
    FUZZ_CHECK(jx::core::fromJson(text, array) == first.is<Array<Any>>());
    return 0;
}
