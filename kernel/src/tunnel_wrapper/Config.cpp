#include "tunnel_wrapper/Config.h"

#include "jx/core/Assert.h"
#include "jx/core/Json.h"
#include "tunnel_launcher/encrypt/Tea.h"
#include "tunnel_wrapper/BuildSettings.h"

using jx::core::Any;
using jx::core::Array;
using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::String;

namespace tunnel {

namespace {
const char* const kSource = "kernel/src/tunnel_wrapper/Config";
}

Config::Config(const String& text) : m_text(text) {}

Dictionary<Any> Config::decode() const {
    Binary plain;
    // teaDecrypt judges only the length and pad count, so a wrong key can pass here and show up
    // only when the JSON is parsed.
    if (!teaDecrypt(plain, Binary::fromBase64(m_text), deriveKey(configSeed()))) {
        jx::core::raiseAssert("Bad config data", kSource, 49);
    }
    Dictionary<Any> config;
    if (!jx::core::fromJson(jx::core::fromUtf8(plain), config)) {
        jx::core::raiseAssert("Bad config format", kSource, 52);
    }
    return config;
}

String Config::apiUrl() const {
    return decode()["u"].toString();
}

Array<Array<String>> Config::hostGroups() const {
    const Dictionary<Any> config = decode();
    Array<Array<String>> groups;
    for (const Any& element : config["h"].cast<Array<Any>>()) {
        // Null for an element that is not an array: [["a","b"],7] gives one group of two hosts. An
        // empty array still adds an empty group.
        const Array<Any>* hosts = element.get<Array<Any>>();
        if (!hosts)
            continue;
        Array<String> group;
        for (const Any& host : *hosts)
            group.append(host.toString());
        groups.append(group);
    }
    return groups;
}

String Config::encryptorChain() const {
    return decode()["e"].toString();
}

}  // namespace tunnel
