#pragma once

#include "jx/core/String.h"

namespace tunnel {

// Settings fixed when the library is built (CMake cache variables of the same names).

// The enciphered, Base64-encoded service configuration (PROTECT_SERVICE_CONFIG), decoded by Config.
const char* embeddedConfigText();
// The 11 characters from which the embedded configuration key is derived (PROTECT_CONFIG_SEED).
jx::core::String configSeed();
// The 15 characters that start every properties file password (PROTECT_PROPERTIES_PREFIX).
jx::core::String propertiesPrefix();

}  // namespace tunnel
