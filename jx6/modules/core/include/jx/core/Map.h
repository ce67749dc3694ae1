/*
 * Wraps std::map, and Dictionary builds its string-keyed form on top of it. Lookups through find
 * and contains leave the map unchanged, whereas operator[] and set create a missing entry. K needs
 * operator<, which decides both order and key equality.
 */
#pragma once

#include <map>
#include <utility>

namespace jx::core {

// Ordered map with unique keys, iterated in ascending key order (String keys: String's byte-wise order).
template <typename K, typename V>
class Map {
  public:
    using iterator = typename std::map<K, V>::iterator;
    using const_iterator = typename std::map<K, V>::const_iterator;

    virtual ~Map() = default;
    Map() = default;
    Map(const Map&) = default;
    // Moves must be spelled out, since the declared destructor would otherwise suppress them and
    // every move would copy the tree.
    Map(Map&&) noexcept = default;
    Map& operator=(const Map&) = default;
    Map& operator=(Map&&) noexcept = default;

    int count() const { return static_cast<int>(m_map.size()); }
    bool isEmpty() const { return m_map.empty(); }
    bool contains(const K& key) const { return m_map.find(key) != m_map.end(); }
    // Inserts a default value when absent.
    V& operator[](const K& key) { return m_map[key]; }
    const V* find(const K& key) const {
        auto it = m_map.find(key);
        return it == m_map.end() ? nullptr : &it->second;
    }
    V* find(const K& key) {
        auto it = m_map.find(key);
        return it == m_map.end() ? nullptr : &it->second;
    }
    // A new key first gets a default V and is then assigned, so V must be default-constructible.
    void set(const K& key, V value) { m_map[key] = std::move(value); }
    bool remove(const K& key) { return m_map.erase(key) > 0; }
    void clear() { m_map.clear(); }

    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }
    // Returns the entry after the removed one, so a loop can delete while walking by continuing
    // from the result.
    iterator erase(iterator it) { return m_map.erase(it); }

    const std::map<K, V>& items() const { return m_map; }
    std::map<K, V>& items() { return m_map; }

    friend bool operator==(const Map& a, const Map& b) { return a.m_map == b.m_map; }

  private:
    std::map<K, V> m_map;
};

}  // namespace jx::core
