#pragma once

#include "jx/core/Dictionary.h"
#include "jx/core/String.h"

namespace jx::util {
class ILogRecorder;
}

namespace tunnel {

// A small key/value store in one file, enciphered with the payload cipher when a password is given.
//
// Plain text, entries in key order:  key "{" value "}" CR LF ...
// Keys hold no character <= 32 and no "{"; values may hold balanced braces. There are no escapes, so an
// entry outside these rules is refused rather than written: it would read back cut short or take the
// entries after it with it.
//
// A missing, unreadable or undecipherable file is an empty store. Values read through get() have
// "%APP_DIR%" replaced by the executable's directory; the file keeps the placeholder. The file is
// replaced atomically and created owner-only, since it holds the client token. The recorder, when
// given, is borrowed and outlives the store. Worker thread only.
class EncryptedProperties {
  public:
    // Loads the file at once.
    EncryptedProperties(const jx::core::String& path, const jx::core::String& password,
                        jx::util::ILogRecorder* log = nullptr);
    virtual ~EncryptedProperties() = default;

    // "" for a missing key.
    jx::core::String get(const jx::core::String& key) const;
    // Stores the value under the key and saves. An entry that would not read back as given is refused
    // (false, an error line, nothing changed).
    bool set(const jx::core::String& key, const jx::core::String& value);
    // As set(), for a value that get() must give back exactly as given (the client token): a value
    // holding "%APP_DIR%" is refused as well, since get() would give it back with the directory in the
    // placeholder's place.
    bool setLiteral(const jx::core::String& key, const jx::core::String& value);
    // Replaces every entry and saves; refused like set() when any entry would not read back. Write
    // failures are not reported; the values stay as given.
    bool save(const jx::core::Dictionary<jx::core::String>& entries);

    // The launcher's password for its store: propertiesPrefix() followed by the file's name without its
    // directory and last extension (backslashes count as separators).
    static jx::core::String passwordFor(const jx::core::String& path);

  private:
    void load();
    void rebuildValues();
    void write() const;
    bool _readsBack(const jx::core::Dictionary<jx::core::String>& entries) const;
    void _logNotStored(const jx::core::String& key) const;

    jx::util::ILogRecorder* m_log;  // not owned; may be null
    jx::core::String m_path;
    jx::core::String m_password;                       // empty: plain text file
    jx::core::Dictionary<jx::core::String> m_values;   // what get() returns, placeholders replaced
    jx::core::Dictionary<jx::core::String> m_entries;  // exactly what the file holds
};

}  // namespace tunnel
