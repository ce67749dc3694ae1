#include "tunnel_wrapper/EncryptedProperties.h"

#include <cstdio>

#include "jx/core/DictionaryCodec.h"
#include "jx/core/File.h"
#include "jx/core/GUID.h"
#include "jx/core/RandomAccessFile.h"
#include "jx/util/ILogRecorder.h"
#include "tunnel_launcher/encrypt/Tea.h"
#include "tunnel_wrapper/BuildSettings.h"

using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::File;
using jx::core::String;

namespace tunnel {

namespace {

const String kAppDirPlaceholder("%APP_DIR%");
constexpr int kPrivateFile = 0600;
constexpr int kPrivateDirectory = 0700;

String formatEntries(const Dictionary<String>& entries) {
    String text;
    for (const auto& entry : entries) {
        text.append(entry.first).append(U'{').append(entry.second).append(String("}\r\n"));
    }
    return text;
}

// Whether the file would give back exactly this entry, UTF-8 included. Entries are read independently
// of each other (each closing brace ends one), so checking them one by one is enough.
bool entryReadsBack(const String& key, const String& value) {
    Dictionary<String> entry;
    entry.set(key, value);
    Dictionary<String> back;
    jx::core::readBraced(jx::core::fromUtf8(jx::core::toUtf8(formatEntries(entry))), back);
    return back == entry;
}

// Write a new file beside the old one, force it to storage, then rename it over the old one: a crash
// in the middle leaves either the old or the new content, never a truncated store.
bool replaceFile(const String& path, const Binary& bytes) {
    const String directory = File::directoryOf(File::normalizePath(path));
    if (!directory.isEmpty() && !File::makeDirectories(directory, kPrivateDirectory))
        return false;
    const String temporary = path + "." + jx::core::GUID().toCompactText() + ".tmp";
    if (!File::writeFile(temporary, bytes, kPrivateFile, jx::core::RandomAccessFile::NoFollow)) {
        File::deleteFile(temporary);
        return false;
    }
    if (std::rename(File::normalizePath(temporary).utf8().c_str(),
                    File::normalizePath(path).utf8().c_str()) != 0) {
        File::deleteFile(temporary);
        return false;
    }
    return true;
}

}  // namespace

EncryptedProperties::EncryptedProperties(const String& path, const String& password,
                                         jx::util::ILogRecorder* log)
    : m_log(log), m_path(path), m_password(password) {
    load();
}

String EncryptedProperties::get(const String& key) const {
    return m_values[key];
}

bool EncryptedProperties::set(const String& key, const String& value) {
    Dictionary<String> entries = m_entries;
    entries.set(key, value);
    return save(entries);
}

bool EncryptedProperties::setLiteral(const String& key, const String& value) {
    if (value.contains(kAppDirPlaceholder)) {
        _logNotStored(key);
        return false;
    }
    return set(key, value);
}

bool EncryptedProperties::save(const Dictionary<String>& entries) {
    if (!_readsBack(entries))
        return false;
    m_entries = entries;
    rebuildValues();
    write();
    return true;
}

bool EncryptedProperties::_readsBack(const Dictionary<String>& entries) const {
    for (const auto& entry : entries) {
        if (entryReadsBack(entry.first, entry.second))
            continue;
        _logNotStored(entry.first);
        return false;
    }
    return true;
}

void EncryptedProperties::_logNotStored(const String& key) const {
    if (!m_log)
        return;
    // The value may be a secret and a bad key may break the line: neither is written out.
    m_log->error(entryReadsBack(key, String())
                     ? "[Launcher] Property " + key + " not stored: its value would not read back"
                     : String("[Launcher] Property not stored: its key would not read back"));
}

String EncryptedProperties::passwordFor(const String& path) {
    String name = path;
    name.replace(U'\\', U'/');
    name = name.afterLast(U'/');
    name = name.beforeLast(U'.');
    return propertiesPrefix() + name;
}

void EncryptedProperties::load() {
    m_entries.clear();
    m_values.clear();
    // A link in place of the store is not read through: it is an empty store, replaced on the next save.
    Binary bytes = File::readFile(m_path, jx::core::RandomAccessFile::NoFollow);
    if (!m_password.isEmpty()) {
        Binary plain;
        teaDecrypt(plain, bytes, deriveKey(m_password));  // a failure leaves no bytes: an empty store
        bytes.swap(plain);
    }
    jx::core::readBraced(jx::core::fromUtf8(bytes), m_entries);
    rebuildValues();
}

void EncryptedProperties::rebuildValues() {
    const String appDir = File::applicationDirectory();
    m_values = m_entries;
    for (auto& entry : m_values)
        entry.second.replaceAll(kAppDirPlaceholder, appDir);
}

void EncryptedProperties::write() const {
    Binary bytes = jx::core::toUtf8(formatEntries(m_entries));
    if (!m_password.isEmpty()) {
        Binary cipher;
        teaEncrypt(cipher, bytes, deriveKey(m_password));
        bytes.swap(cipher);
    }
    replaceFile(m_path, bytes);
}

}  // namespace tunnel
