#pragma once

#include <cstdint>

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"

namespace jx::core {

// Binary entry form of a dictionary, the shape of every tunnel control message. Each entry, in key order:
//   [marker DA DA 00 00, only withMarker] key(UTF-8) 00 length(4, signed LE) value(length bytes)
// Entries follow each other with no padding and no count. Keys cannot contain U+0000.

// Clears out and writes every entry of dictionary in key order.
void writeEntries(const Dictionary<Binary>& dictionary, Binary& out, bool withMarker);

// Clears dictionary and reads entries from the start until one fails to read (bad marker, no key
// terminator, negative length or a value running past the end); the entries read so far are kept and a
// repeated key keeps its last value.
void readEntries(const Binary& data, Dictionary<Binary>& dictionary, bool withMarker);
void readEntries(const uint8_t* data, int length, Dictionary<Binary>& dictionary, bool withMarker);

// Brace text form of the stored properties: key{value}key{value}... White space and control characters
// before a key are skipped (one inside a key restarts it); balanced braces may occur inside a value.
// Each entry read is stored into dictionary (which is not cleared first), replacing an earlier value of
// the same key; an unfinished last entry is dropped.
void readBraced(const String& text, Dictionary<String>& dictionary);

}  // namespace jx::core
