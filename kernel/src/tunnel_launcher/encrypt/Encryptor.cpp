#include "tunnel_launcher/encrypt/Encryptor.h"

#include "jx/core/Assert.h"
#include "tunnel_launcher/encrypt/Tea.h"

using jx::core::Binary;
using jx::core::String;

namespace tunnel {

namespace {

// One item of the cipher chain text: the name before the first "(", the argument up to the first ")" after
// it.
struct Item {
    String name;
    String argument;
};

Item parseItem(String text) {
    text.trim();
    Item item;
    const int open = text.indexOf(U'(');
    if (open < 0) {
        item.name = text;
        return item;
    }
    item.name = text.left(open);
    const int close = text.indexOf(U')', open + 1);
    // Without a ")" the rest is the argument. For "tea(ab)" open is 3 and close is 6, so 2
    // characters are taken.
    item.argument = close < 0 ? text.substring(open + 1) : text.substring(open + 1, close - open - 1);
    return item;
}

Binary encryptStep(const String& argument, const Binary& data, const String& password) {
    Binary out;
    if (!teaEncrypt(out, data, deriveKey(argument + password))) {
        // A derived key is always 16 bytes, so this cannot fail.
        jx::core::raiseAssert("TEA::encrypt(&en_data, buffer, pwd_16)",
                              "kernel/src/tunnel_launcher/encrypt/Encryptor", 25);
    }
    return out;
}

Binary decryptStep(const String& argument, const Binary& data, const String& password) {
    Binary out;
    teaDecrypt(out, data, deriveKey(argument + password));  // a failure leaves out empty
    return out;
}

Binary runSteps(const jx::core::Array<Encryptor::Step>& steps, const Binary& data, const String& password) {
    Binary current(data);
    for (int i = 0; i < steps.count(); ++i) {
        // No early exit is needed: a failed decrypt step gives empty data, which later steps pass
        // on as empty.
        current = steps[i](current, password);
    }
    return current;
}

}  // namespace

Encryptor::Encryptor(const String& chain) {
    int start = 0;
    while (start <= chain.count()) {
        int end = chain.indexOf(U';', start);
        if (end < 0)
            end = chain.count();
        const Item item = parseItem(chain.substring(start, end - start));
        if (item.name.toLower() == String("tea")) {
            const String argument = item.argument;
            m_encryptSteps.append([argument](const Binary& data, const String& password) {
                return encryptStep(argument, data, password);
            });
            m_decryptSteps.insert(0, [argument](const Binary& data, const String& password) {
                return decryptStep(argument, data, password);
            });
        }
        start = end + 1;
    }
}

Binary Encryptor::encrypt(const Binary& data, const String& password) const {
    return runSteps(m_encryptSteps, data, password);
}

Binary Encryptor::decrypt(const Binary& data, const String& password) const {
    return runSteps(m_decryptSteps, data, password);
}

}  // namespace tunnel
