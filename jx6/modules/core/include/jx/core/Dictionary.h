#pragma once

#include <initializer_list>
#include <utility>

#include "jx/core/Map.h"
#include "jx/core/String.h"

namespace jx::core {

// String-keyed ordered map. Reading an absent key gives a shared empty value and never inserts.
template <typename V>
class Dictionary {
  public:
    using iterator = typename Map<String, V>::iterator;
    using const_iterator = typename Map<String, V>::const_iterator;

    Dictionary() = default;
    Dictionary(std::initializer_list<std::pair<const String, V>> items) {
        for (const auto& item : items)
            m_map[item.first] = item.second;
    }
    virtual ~Dictionary() = default;
    Dictionary(const Dictionary&) = default;
    Dictionary(Dictionary&&) noexcept = default;
    Dictionary& operator=(const Dictionary&) = default;
    Dictionary& operator=(Dictionary&&) noexcept = default;

    // The stored value, or the process-wide empty value of V when absent (callers must not modify it).
    const V& operator[](const String& key) const {
        const V* v = m_map.find(key);
        return v ? *v : emptyValue();
    }
    const V& get(const String& key) const { return (*this)[key]; }
    // Inserts a default value when absent, so assigning through it inserts or replaces.
    V& operator[](const String& key) { return m_map[key]; }
    V& at(const String& key) { return m_map[key]; }
    void set(const String& key, V value) { m_map[key] = std::move(value); }

    bool contains(const String& key) const { return m_map.contains(key); }
    bool remove(const String& key) { return m_map.remove(key); }
    int count() const { return m_map.count(); }
    bool isEmpty() const { return m_map.isEmpty(); }
    void clear() { m_map.clear(); }

    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }

    const Map<String, V>& map() const { return m_map; }
    Map<String, V>& map() { return m_map; }

    friend bool operator==(const Dictionary& a, const Dictionary& b) { return a.m_map == b.m_map; }

    static const V& emptyValue() {
        static const V empty{};
        return empty;
    }

  private:
    Map<String, V> m_map;
};

}  // namespace jx::core
