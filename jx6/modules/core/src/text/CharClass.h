#pragma once

// Character classes shared by the text, number and JSON readers of the core (internal to the module).
namespace jx::core::charclass {

// Tab, line feed, vertical tab, form feed, carriage return and space.
inline bool isSpace(char32_t c) {
    return (c >= 9 && c <= 13) || c == 32;
}

// The value of a hexadecimal digit in either case, -1 for anything else.
inline int hexDigit(char32_t c) {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A' + 10);
    return -1;
}

}  // namespace jx::core::charclass
