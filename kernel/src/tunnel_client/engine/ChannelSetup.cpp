#include "tunnel_client/engine/ChannelSetup.h"

#include "jx/core/Digest.h"
#include "jx/core/Random.h"
#include "tunnel_client/client/DataEncryptor.h"

namespace tunnel {

namespace {

// Channel ids only spread choices; one generator per thread that runs forwards.
jx::core::Random& idGenerator() {
    thread_local jx::core::Random random;
    return random;
}

}  // namespace

uint16_t pickChannelId(const std::function<bool(uint16_t)>& isUsed) {
    for (;;) {
        const auto id = static_cast<uint16_t>(idGenerator().range(1, 65536));
        if (!isUsed(id))
            return id;
    }
}

std::unique_ptr<DataEncryptor> makeChannelEncryptor(const jx::core::String& keyText,
                                                    const jx::core::String& tunnelId) {
    if (keyText.isEmpty())
        return nullptr;
    return std::make_unique<DataEncryptor>(jx::core::md5Hex(jx::core::toUtf8(keyText + tunnelId)));
}

}  // namespace tunnel
