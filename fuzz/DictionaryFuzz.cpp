// Control-channel dictionaries from a node: reading never runs past the bytes, and what was read is
// written and read back to the same entries, with and without the entry marker.

#include "FuzzSupport.h"
#include "jx/core/DictionaryCodec.h"

namespace {

using jx::core::Binary;
using Dict = jx::core::Dictionary<Binary>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool withMarker = data[0] & 1;
    // A copy of exactly the bytes, so a read past them is caught.
    const Binary body(data + 1, static_cast<int>(size - 1));

    Dict read;
    jx::core::readEntries(body, read, withMarker);
    Binary written;
    jx::core::writeEntries(read, written, withMarker);
    FUZZ_CHECK(written.length() <= body.length() || read.isEmpty());
    Dict again;
    jx::core::readEntries(written, again, withMarker);
    FUZZ_CHECK(again.count() == read.count());
    for (const auto& [key, value] : read)
        FUZZ_CHECK(again.contains(key) && again[key] == value);
    return 0;
}
