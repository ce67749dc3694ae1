#include "jx/web/HttpCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "jx/core/Number.h"
#include "jx/core/Strings.h"

namespace jx::web {

using jx::core::Binary;
using jx::core::String;
using jx::core::Strings;

namespace {

const char kCrlf[] = "\r\n";
const char kBlankLine[] = "\r\n\r\n";

// Position of pattern in the first length bytes of data, or -1.
int find(const uint8_t* data, int length, const char* pattern) {
    const int n = static_cast<int>(std::strlen(pattern));
    if (length < n)
        return -1;
    const uint8_t* end = data + length;
    const uint8_t* hit = std::search(data, end, pattern, pattern + n);
    return hit == end ? -1 : static_cast<int>(hit - data);
}

bool hasLineBreak(const String& text) {
    return text.contains(U'\r') || text.contains(U'\n');
}

// One line per piece of each value, in dictionary order; false when a name or piece would break a line.
bool appendHeaderLines(String& out, const Http::Headers& headers) {
    for (const auto& item : headers) {
        if (hasLineBreak(item.first))
            return false;
        for (const String& piece : Strings::split(item.second, kCrlf)) {
            if (hasLineBreak(piece))
                return false;
            out.append(item.first).append(": ").append(piece).append(kCrlf);
        }
    }
    out.append(kCrlf);
    return true;
}

// The three fields of a request or status line: up to the first space, up to the next, the rest.
void splitStartLine(const String& line, String& first, String& second, String& rest) {
    first = line.beforeFirst(U' ');
    const String tail = line.afterFirst(U' ');
    second = tail.beforeFirst(U' ');
    rest = tail.afterFirst(U' ');
}

// Header lines after the start line. A name written exactly as before gets the new value appended after
// "\r\n", which is how several Set-Cookie lines survive in one dictionary.
void parseHeaderLines(const Strings& lines, int from, Http::Headers& headers) {
    for (int i = from; i < lines.count(); ++i) {
        String name = lines[i].beforeFirst(U':');
        String value = lines[i].afterFirst(U':');
        name.trim();
        value.trim();
        if (headers.contains(name))
            headers[name].append(kCrlf).append(value);
        else
            headers.set(name, value);
    }
}

// Splits the buffered head of headLength bytes into lines and consumes it with its blank line.
Strings takeHeadLines(jx::core::StreamBuffer* sb, int headLength) {
    const String text = jx::core::fromUtf8(reinterpret_cast<const char*>(sb->data()), headLength);
    sb->skip(headLength + static_cast<int>(std::strlen(kBlankLine)));
    return Strings::split(text, kCrlf);
}

int hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex digits only, nothing else; stops counting at the first digit that passes the largest size, so
// a long run of digits cannot overflow.
HttpCodec::ChunkSize readHexSize(const uint8_t* text, int length, int& size) {
    if (length == 0)
        return HttpCodec::ChunkSize::Invalid;
    int64_t value = 0;
    for (int i = 0; i < length; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0)
            return HttpCodec::ChunkSize::Invalid;
        value = value * 16 + digit;
        if (value > HttpCodec::MAX_CHUNK_SIZE)
            return HttpCodec::ChunkSize::Invalid;
    }
    size = static_cast<int>(value);
    return HttpCodec::ChunkSize::Valid;
}

}  // namespace

bool HttpCodec::writeText(const String& text) {
    Binary bytes;
    if (!jx::core::toUtf8(text, bytes) || bytes.isEmpty())
        return false;
    return m_sb->write(bytes);
}

bool HttpCodec::writeRequestHead(const Http::Request::Head& head) {
    if (hasLineBreak(head.method) || hasLineBreak(head.target) || hasLineBreak(head.version))
        return false;
    String text = head.method;
    text.append(U' ').append(head.target).append(U' ').append(head.version).append(kCrlf);
    return appendHeaderLines(text, head.headers) && writeText(text);
}

bool HttpCodec::writeResponseHead(const Http::Response::Head& head) {
    if (hasLineBreak(head.version) || hasLineBreak(head.reason))
        return false;
    String text = head.version;
    text.append(U' ').append(jx::core::Int32::format(head.status)).append(U' ').append(head.reason);
    text.append(kCrlf);
    return appendHeaderLines(text, head.headers) && writeText(text);
}

bool HttpCodec::writeChunk(const Binary& data) {
    if (data.isEmpty())
        return writeText(String("0\r\n\r\n"));
    const int before = m_sb->available();
    String sizeLine = jx::core::Int32::formatHex(data.length());
    sizeLine.append(kCrlf);
    if (writeText(sizeLine) && m_sb->write(data) && m_sb->write(kCrlf, 2))
        return true;
    // Never leave part of a chunk behind: the next chunk would be read as its data.
    m_sb->dropLast(m_sb->available() - before);
    return false;
}

int HttpCodec::headLength() const {
    return find(m_sb->data(), m_sb->available(), kBlankLine);
}

bool HttpCodec::parseResponseHead(Http::Response::Head& head) {
    const int length = headLength();
    if (length < 0)
        return false;
    const Strings lines = takeHeadLines(m_sb, length);
    head.reset();
    String status;
    if (!lines.isEmpty())
        splitStartLine(lines[0], head.version, status, head.reason);
    if (!Http::readDecimal(status, head.status))
        head.status = -1;
    parseHeaderLines(lines, 1, head.headers);
    return true;
}

bool HttpCodec::parseRequestHead(Http::Request::Head& head) {
    const int length = headLength();
    if (length < 0)
        return false;
    const Strings lines = takeHeadLines(m_sb, length);
    head = Http::Request::Head();
    if (!lines.isEmpty())
        splitStartLine(lines[0], head.method, head.target, head.version);
    parseHeaderLines(lines, 1, head.headers);
    return true;
}

HttpCodec::ChunkSize HttpCodec::parseChunkSize(int& size) {
    const int lineLength = find(m_sb->data(), m_sb->available(), kCrlf);
    if (lineLength < 0)
        return ChunkSize::Incomplete;
    const int semicolon = find(m_sb->data(), lineLength, ";");
    const ChunkSize result = readHexSize(m_sb->data(), semicolon < 0 ? lineLength : semicolon, size);
    m_sb->skip(lineLength + static_cast<int>(std::strlen(kCrlf)));
    return result;
}

bool HttpCodec::parseTrailer() {
    if (m_sb->available() >= 2 && std::memcmp(m_sb->data(), kCrlf, 2) == 0) {
        m_sb->skip(2);
        return true;
    }
    const int length = headLength();
    if (length < 0)
        return false;
    // Trailer headers carry nothing this client uses.
    m_sb->skip(length + static_cast<int>(std::strlen(kBlankLine)));
    return true;
}

}  // namespace jx::web
