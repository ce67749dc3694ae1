// URL texts from the service (the API address, redirect locations): splitting never fails badly, a URL
// written out is written the same after splitting it again, and percent-encoding keeps only safe
// characters and decodes back to the bytes it was given.
//
// The parts themselves need not survive writing: a host ending in ":" before a path starting with "//"
// reads back as a scheme. Nor does a written text that starts with "://": that is an empty scheme,
// which is dropped each time the text is read and written.

#include <string>

#include "FuzzSupport.h"
#include "jx/net/URL.h"

namespace {

using jx::core::String;
using jx::net::URL;

int hexValue(char32_t c) {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A' + 10);
    return -1;
}

// The bytes behind an encoded text; false when it holds anything the encoder never writes.
bool decode(const String& text, std::string& out) {
    static const std::u32string kKept = U"!'()*-._~";
    const std::u32string& s = text.str();
    for (size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (c == U'%') {
            if (i + 2 >= s.size())
                return false;
            const int high = hexValue(s[i + 1]);
            const int low = hexValue(s[i + 2]);
            if (high < 0 || low < 0)
                return false;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
            continue;
        }
        const bool alnum = (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
        if (!alnum && kKept.find(c) == std::u32string::npos)
            return false;
        out.push_back(static_cast<char>(c));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const URL url(jx::core::fromUtf8(bytes.data(), static_cast<int>(bytes.size())));
    const String written = url.toString();
    if (!written.startsWith(String("://")))
        FUZZ_CHECK(URL(written).toString() == written);

    const String encoded = URL::encode(jx::core::Binary(data, static_cast<int>(size)));
    std::string decoded;
    FUZZ_CHECK(decode(encoded, decoded));
    FUZZ_CHECK(decoded == bytes);
    return 0;
}
