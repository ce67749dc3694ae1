#include "EncryptedProperties.h"

#include <cstdio>

#include "BuildSettings.h"
#include "Tea.h"
#include "jx/core/DictionaryCodec.h"
#include "jx/core/File.h"
#include "jx/core/GUID.h"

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

// Write a new file beside the old one, force it to storage, then rename it over the old one: a crash
// in the middle leaves either the old or the new content, never a truncated store.
bool replaceFile(const String& path, const Binary& bytes) {
    const String directory = File::directoryOf(File::normalizePath(path));
    if (!directory.isEmpty() && !File::makeDirectories(directory, kPrivateDirectory))
        return false;
    const String temporary = path + "." + jx::core::GUID().toCompactText() + ".tmp";
    if (!File::writeFile(temporary, bytes, kPrivateFile)) {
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

EncryptedProperties::EncryptedProperties(const String& path, const String& password)
    : m_path(path), m_password(password) {
    load();
}

String EncryptedProperties::get(const String& key) const {
    return m_values[key];
}

void EncryptedProperties::set(const String& key, const String& value) {
    Dictionary<String> entries = m_entries;
    entries.set(key, value);
    save(entries);
}

void EncryptedProperties::save(const Dictionary<String>& entries) {
    m_entries = entries;
    rebuildValues();
    write();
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
    Binary bytes = File::readFile(m_path);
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
