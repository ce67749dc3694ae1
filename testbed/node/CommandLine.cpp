/*
 * Parses the text forms of the program's options strictly, without skipping blanks or ignoring
 * trailing characters. The port, endpoint and forward parsers split the text and leave the numbers
 * to parseInt(), so one set of rules covers them.
 */
#include "node/CommandLine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace testbed {

namespace {

// Keeps empty fields and returns at least one, so fields[0] exists even for empty text. "5000:"
// gives "5000" and "", and the empty latency then fails in parseInt().
std::vector<std::string> fieldsOf(const std::string& text, char separator) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t next = text.find(separator, at);
        fields.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return fields;
        at = next + 1;
    }
}

bool parsePort(const std::string& text, int lowest, uint16_t& out) {
    int value = 0;
    if (!parseInt(text, value) || value < lowest || value > 65535)
        return false;
    out = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool parseInt(const std::string& text, int& out) {
    size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    // Refuses empty text and a lone "-". Eleven characters is the length of "-2147483648", so
    // longer text, even with leading zeros, is refused.
    if (digits == text.size() || text.size() > 11)
        return false;
    for (size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    // Eleven digits can still exceed an int: a 32-bit long reports ERANGE, a 64-bit one is caught
    // by the comparisons.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

bool parseNodePort(const std::string& text, NodePortConfig& out) {
    std::vector<std::string> fields = fieldsOf(text, ':');
    out = NodePortConfig{};
    size_t at = 0;
    if (fields[0].find('.') != std::string::npos)
        out.host = fields[at++];
    if (fields.size() - at < 1 || fields.size() - at > 2 || !parsePort(fields[at], 0, out.port))
        return false;
    return fields.size() - at == 1 || parseInt(fields[at + 1], out.latencyMs);
}

bool parseEndpoint(const std::string& text, Endpoint& out) {
    // Splitting at the last colon lets the host contain colons: "::1:80" gives "::1" and port 80.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    out.host = text.substr(0, colon);
    return parsePort(text.substr(colon + 1), 1, out.port);
}

bool parseForward(const std::string& text, uint16_t& localPort, Endpoint& target) {
    size_t eq = text.find('=');
    return eq != std::string::npos && parsePort(text.substr(0, eq), 1, localPort) &&
           parseEndpoint(text.substr(eq + 1), target);
}

}  // namespace testbed
