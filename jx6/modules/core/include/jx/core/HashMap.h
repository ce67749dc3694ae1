/*
 * Wraps std::unordered_map so that lookups report absence as a null pointer or false, while
 * operator[] creates the missing entry. K needs std::hash and equality.
 */
#pragma once

#include <unordered_map>
#include <utility>

namespace jx::core {

// Unordered map with unique keys; iteration order is unspecified.
template <typename K, typename V>
class HashMap {
  public:
    using iterator = typename std::unordered_map<K, V>::iterator;
    using const_iterator = typename std::unordered_map<K, V>::const_iterator;

    // Declaring the destructor suppresses the implicit moves, so moving a HashMap copies it.
    virtual ~HashMap() = default;

    int count() const { return static_cast<int>(m_map.size()); }
    bool isEmpty() const { return m_map.empty(); }
    bool contains(const K& key) const { return m_map.find(key) != m_map.end(); }
    V& operator[](const K& key) { return m_map[key]; }
    // The pointer refers to the stored value: it survives a rehash caused by later inserts, but
    // not removal of that key or clear().
    const V* find(const K& key) const {
        auto it = m_map.find(key);
        return it == m_map.end() ? nullptr : &it->second;
    }
    V* find(const K& key) {
        auto it = m_map.find(key);
        return it == m_map.end() ? nullptr : &it->second;
    }
    bool remove(const K& key) { return m_map.erase(key) > 0; }
    void clear() { m_map.clear(); }

    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }

  private:
    std::unordered_map<K, V> m_map;
};

}  // namespace jx::core
