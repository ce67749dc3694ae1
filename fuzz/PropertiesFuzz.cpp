// The stored properties file as read back from disk, in clear or enciphered (properly, or bytes that
// were never enciphered under its password): loading never fails badly, and after one value is stored
// every other entry reads back as it was.

#include <string>

#include "FuzzSupport.h"
#include "jx/core/DictionaryCodec.h"
#include "jx/core/File.h"
#include "tunnel_launcher/encrypt/Tea.h"
#include "tunnel_wrapper/EncryptedProperties.h"

namespace {

using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::String;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const String path = String(fuzz::scratchDirectory().c_str()) + "/storage/properties.cfg";
    const bool enciphered = in.ConsumeBool();
    const bool sealed = in.ConsumeBool();
    const String password = enciphered ? tunnel::EncryptedProperties::passwordFor(path) : String();
    const Binary content = fuzz::restAsBinary(in);

    // What the file holds, and the text the store should find in it.
    Binary file = content;
    Binary plain = content;
    if (enciphered && sealed)
        tunnel::teaEncrypt(file, content, tunnel::deriveKey(password));
    else if (enciphered)
        tunnel::teaDecrypt(plain, content, tunnel::deriveKey(password));
    jx::core::File::makeDirectories(String(fuzz::scratchDirectory().c_str()) + "/storage", 0700);
    FUZZ_CHECK(jx::core::File::writeFile(path, file, 0600));

    Dictionary<String> entries;
    jx::core::readBraced(jx::core::fromUtf8(plain), entries);

    tunnel::EncryptedProperties props(path, password);
    Dictionary<String> before;
    for (const auto& entry : entries)
        before.set(entry.first, props.get(entry.first));

    props.set("client.token", "fresh{token}");
    const tunnel::EncryptedProperties again(path, password);
    FUZZ_CHECK(again.get("client.token") == String("fresh{token}"));
    for (const auto& entry : before) {
        if (entry.first != String("client.token"))
            FUZZ_CHECK(again.get(entry.first) == entry.second);
    }
    return 0;
}
