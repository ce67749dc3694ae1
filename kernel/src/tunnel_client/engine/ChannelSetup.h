#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "jx/core/String.h"

namespace tunnel {

class DataEncryptor;

// What every forwarded channel, TCP or UDP, is started with. Selector thread only.

// Uniformly random in 1..65535, drawn again while isUsed says the id is taken.
uint16_t pickChannelId(const std::function<bool(uint16_t)>& isUsed);

// The cipher of one channel's payloads; null for an empty key text (payloads travel in clear). The key
// is the md5 hex of the forward's key text followed by the tunnel id, so every tunnel has its own keys.
std::unique_ptr<DataEncryptor> makeChannelEncryptor(const jx::core::String& keyText,
                                                    const jx::core::String& tunnelId);

}  // namespace tunnel
