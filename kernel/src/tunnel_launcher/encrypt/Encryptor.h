#pragma once

#include <functional>

#include "jx/core/Array.h"
#include "jx/core/Binary.h"
#include "jx/core/String.h"

namespace tunnel {

// A chain of payload-cipher steps built from a cipher chain text such as "tea(secret)" or
// "tea(a);TEA(b)": items separated by ";", each name "(" argument ")"; only "tea" is known, other names
// are ignored. Each step's key is derived from its argument followed by the password given at use.
// Read-only after construction; may be shared by threads.
class Encryptor {
  public:
    using Step = std::function<jx::core::Binary(const jx::core::Binary&, const jx::core::String&)>;

    explicit Encryptor(const jx::core::String& chain);
    virtual ~Encryptor() = default;

    // Without steps both return the data unchanged. decrypt gives an empty Binary when a step fails.
    jx::core::Binary encrypt(const jx::core::Binary& data, const jx::core::String& password) const;
    jx::core::Binary decrypt(const jx::core::Binary& data, const jx::core::String& password) const;

    bool hasSteps() const { return !m_encryptSteps.isEmpty(); }

  private:
    jx::core::Array<Step> m_encryptSteps;  // applied first to last
    jx::core::Array<Step> m_decryptSteps;  // the inverses, in reverse order
};

}  // namespace tunnel
