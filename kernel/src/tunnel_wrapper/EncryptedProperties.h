#pragma once

#include "jx/core/Dictionary.h"
#include "jx/core/String.h"

namespace tunnel {

// A small key/value store in one file, enciphered with the payload cipher when a password is given.
//
// Plain text, entries in key order:  key "{" value "}" CR LF ...
// Keys hold no character <= 32 and no "{"; values may hold balanced braces.
//
// A missing, unreadable or undecipherable file is an empty store. Values read through get() have
// "%APP_DIR%" replaced by the executable's directory; the file keeps the placeholder. The file is
// replaced atomically and created owner-only, since it holds the client token. Worker thread only.
class EncryptedProperties {
  public:
    // Loads the file at once.
    EncryptedProperties(const jx::core::String& path, const jx::core::String& password);
    virtual ~EncryptedProperties() = default;

    // "" for a missing key.
    jx::core::String get(const jx::core::String& key) const;
    // Stores the value under the key and saves.
    void set(const jx::core::String& key, const jx::core::String& value);
    // Replaces every entry and saves. Write failures are not reported; the values stay as given.
    void save(const jx::core::Dictionary<jx::core::String>& entries);

    // The launcher's password for its store: propertiesPrefix() followed by the file's name without its
    // directory and last extension (backslashes count as separators).
    static jx::core::String passwordFor(const jx::core::String& path);

  private:
    void load();
    void rebuildValues();
    void write() const;

    jx::core::String m_path;
    jx::core::String m_password;                       // empty: plain text file
    jx::core::Dictionary<jx::core::String> m_values;   // what get() returns, placeholders replaced
    jx::core::Dictionary<jx::core::String> m_entries;  // exactly what the file holds
};

}  // namespace tunnel
