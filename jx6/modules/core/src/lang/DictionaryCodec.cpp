/*
 * Turns dictionaries into a flat byte message and back, and reads a text form with braces. A
 * binary entry is an optional marker, the UTF-8 key, a zero byte, a 32-bit little-endian value
 * length and the value bytes. Writer and reader must agree on withMarker, since nothing else in
 * the message tells the two layouts apart.
 */
#include "jx/core/DictionaryCodec.h"

#include <cstring>

#include "jx/core/Endian.h"

namespace jx::core {

namespace {

constexpr uint32_t kEntryMarker = 0x0000DADA;
constexpr size_t kMarkerSize = 4;
constexpr size_t kLengthSize = 4;

// Counts the encoded bytes without encoding, for instance 3 for U+20AC. The result only sizes a
// reservation.
size_t utf8Length(const String& text) {
    size_t n = 0;
    for (char32_t c : text.str())
        n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    return n;
}

// Reads the entry at offset; on success stores it and returns the offset of the next entry, otherwise
// returns 0 (an entry is never empty, so 0 cannot be a next offset).
size_t readEntry(const uint8_t* data, size_t length, size_t offset, Dictionary<Binary>& dictionary,
                 bool withMarker) {
    size_t keyStart = offset;
    if (withMarker) {
        if (offset + kMarkerSize > length || readLE32(data + offset) != kEntryMarker)
            return 0;
        keyStart += kMarkerSize;
    }
    if (keyStart >= length)
        return 0;
    // The key ends at the first zero byte, so a key cannot contain one; an empty key is accepted.
    const void* zero = std::memchr(data + keyStart, 0, length - keyStart);
    if (!zero)
        return 0;
    const size_t z = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
    if (z + 1 + kLengthSize > length)
        return 0;
    const int32_t valueLength = static_cast<int32_t>(readLE32(data + z + 1));
    const size_t valueStart = z + 1 + kLengthSize;
    // The sign test must come first: a negative length cast to size_t would be huge and could wrap
    // the sum past the bounds check.
    if (valueLength < 0 || valueStart + static_cast<size_t>(valueLength) > length)
        return 0;
    const String key =
        fromUtf8(reinterpret_cast<const char*>(data + keyStart), static_cast<int>(z - keyStart));
    // A repeated key overwrites the value read earlier.
    dictionary[key] = Binary(data + valueStart, valueLength);
    return valueStart + static_cast<size_t>(valueLength);
}

}  // namespace

void writeEntries(const Dictionary<Binary>& dictionary, Binary& out, bool withMarker) {
    out.clear();
    // One reservation for the whole message: control messages are written for every request.
    size_t total = 0;
    // With a marker, key "a" and a 2-byte value take 4 + 1 + 1 + 4 + 2 = 12 bytes.
    for (const auto& [key, value] : dictionary)
        total += (withMarker ? kMarkerSize : 0) + utf8Length(key) + 1 + kLengthSize + value.bytes().size();
    std::vector<uint8_t>& bytes = out.bytes();
    bytes.reserve(total);
    Binary keyBytes;  // reused for every key
    for (const auto& [key, value] : dictionary) {
        uint8_t word[4];
        if (withMarker) {
            writeLE32(word, kEntryMarker);
            bytes.insert(bytes.end(), word, word + 4);
        }
        toUtf8(key, keyBytes);
        bytes.insert(bytes.end(), keyBytes.bytes().begin(), keyBytes.bytes().end());
        bytes.push_back(0);
        writeLE32(word, static_cast<uint32_t>(value.length()));
        bytes.insert(bytes.end(), word, word + 4);
        bytes.insert(bytes.end(), value.bytes().begin(), value.bytes().end());
    }
}

// Stops at the first malformed or cut-off entry without reporting it; the entries before it stay
// in the dictionary.
void readEntries(const uint8_t* data, int length, Dictionary<Binary>& dictionary, bool withMarker) {
    dictionary.clear();
    if (!data || length <= 0)
        return;
    size_t offset = 0;
    while (offset < static_cast<size_t>(length)) {
        offset = readEntry(data, static_cast<size_t>(length), offset, dictionary, withMarker);
        if (offset == 0)
            return;
    }
}

void readEntries(const Binary& data, Dictionary<Binary>& dictionary, bool withMarker) {
    readEntries(data.data(), data.length(), dictionary, withMarker);
}

// Reads text such as "a{1} b{2}" one character at a time. Inner braces belong to the value, so
// "a{b{1}}" stores "b{1}" under "a". A value whose closing brace never comes is dropped.
void readBraced(const String& text, Dictionary<String>& dictionary) {
    enum class State { Key, Value };
    State state = State::Key;
    String key;
    String value;
    int level = 0;
    for (char32_t c : text.str()) {
        if (state == State::Key) {
            // A space or control character discards the key collected so far, so "x y{1}" stores
            // its value under "y".
            if (c <= 32) {
                key.clear();
            } else if (c == U'{') {
                state = State::Value;
                value.clear();
                level = 0;
            } else {
                key.append(c);
            }
            continue;
        }
        // Only a closing brace at level 0 ends the value. This test must precede the level changes
        // below, which would otherwise take the level to -1.
        if (c == U'}' && level == 0) {
            dictionary[key] = value;
            key.clear();
            state = State::Key;
            continue;
        }
        if (c == U'{')
            ++level;
        if (c == U'}')
            --level;
        value.append(c);
    }
}

}  // namespace jx::core
