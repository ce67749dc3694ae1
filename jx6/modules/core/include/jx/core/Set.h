/*
 * Wraps std::set, so values are kept in ascending order and compared by operator< alone.
 */
#pragma once

#include <initializer_list>
#include <set>

namespace jx::core {

// Ordered set; duplicates collapse.
template <typename T>
class Set {
  public:
    Set() = default;
    Set(std::initializer_list<T> items) : m_items(items) {}
    virtual ~Set() = default;

    bool contains(const T& value) const { return m_items.find(value) != m_items.end(); }
    // False when an equal value is already present; the stored one is kept.
    bool add(const T& value) { return m_items.insert(value).second; }
    bool remove(const T& value) { return m_items.erase(value) > 0; }
    int count() const { return static_cast<int>(m_items.size()); }
    bool isEmpty() const { return m_items.empty(); }
    void clear() { m_items.clear(); }

    // Iteration is read-only because changing an element in place could break the ordering.
    typename std::set<T>::const_iterator begin() const { return m_items.begin(); }
    typename std::set<T>::const_iterator end() const { return m_items.end(); }

  private:
    std::set<T> m_items;
};

}  // namespace jx::core
