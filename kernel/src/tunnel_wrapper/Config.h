#pragma once

#include "jx/core/Any.h"
#include "jx/core/Array.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"

namespace tunnel {

// The embedded service configuration: Base64 of the payload-cipher form (key derived from configSeed())
// of a JSON object with
//   "u": the API base URL, "h": arrays of candidate API hosts, "e": the API payload cipher chain.
// Every accessor decodes the text afresh. A text that does not decipher or is not a JSON object is a
// broken build and ends the process through the assertion handler. Worker thread.
class Config {
  public:
    explicit Config(const jx::core::String& text);
    virtual ~Config() = default;

    jx::core::String apiUrl() const;
    // "h" must be an array (BadAnyCastException otherwise); elements that are not arrays are skipped and
    // the entries of the others become texts.
    jx::core::Array<jx::core::Array<jx::core::String>> hostGroups() const;
    jx::core::String encryptorChain() const;

  private:
    jx::core::Dictionary<jx::core::Any> decode() const;

    jx::core::String m_text;
};

}  // namespace tunnel
