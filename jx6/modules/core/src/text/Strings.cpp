/*
 * Splits text at a separator and joins items back. Empty pieces are kept, so joining with the same
 * separator restores the original text.
 */
#include "jx/core/Strings.h"

namespace jx::core {

Strings Strings::split(const String& text, const String& separator) {
    Strings out;
    if (text.isEmpty())
        return out;
    if (separator.isEmpty()) {
        out.append(text);
        return out;
    }
    int start = 0;
    for (;;) {
        // ",a," gives "", "a" and "". After the last hit start equals the text's length, which
        // indexOf accepts and answers with -1.
        const int hit = text.indexOf(separator, start);
        if (hit < 0)
            break;
        out.append(text.substring(start, hit - start));
        start = hit + separator.count();
    }
    // The piece after the last separator; empty when the text ends with one.
    out.append(text.substring(start));
    return out;
}

String Strings::join(const String& separator) const {
    String out;
    join(out, separator);
    return out;
}

// out is cleared first, so it must be neither the separator nor an item of this list.
void Strings::join(String& out, const String& separator) const {
    out.clear();
    bool first = true;
    for (const String& item : *this) {
        if (!first)
            out.append(separator);
        first = false;
        out.append(item);
    }
}

}  // namespace jx::core
