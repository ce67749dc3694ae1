#include "jx/util/PeerText.h"

#include <cstdio>

namespace jx::util {

using jx::core::String;

namespace {

const String kCutMarker("...");

bool isControl(String::Char c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// U+2028 and U+2029 end a line for some readers; surrogates and values past U+10FFFF have no UTF-8
// form, and one of them would leave the whole line unwritable.
bool isUnsafe(String::Char c) {
    return c == 0x2028 || c == 0x2029 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
}

String escaped(String::Char c) {
    char text[16];
    if (isControl(c))
        std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(c));
    else
        std::snprintf(text, sizeof text, "\\u{%X}", static_cast<unsigned>(c));
    return String(text);
}

}  // namespace

String peerText(const String& text) {
    String out;
    int cut = 0;  // the longest whole-piece prefix that leaves room for the marker
    for (const String::Char c : text.str()) {
        if (isControl(c) || isUnsafe(c))
            out += escaped(c);
        else
            out += c;
        if (out.count() <= kPeerTextLimit - kCutMarker.count())
            cut = out.count();
        if (out.count() > kPeerTextLimit) {
            out.resize(cut);
            out += kCutMarker;
            return out;
        }
    }
    return out;
}

}  // namespace jx::util
