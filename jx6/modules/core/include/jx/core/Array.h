/*
 * Wraps std::vector behind int counts and indexes. Indexing, last and removeAt go through check,
 * which throws before the vector is touched, while insert clamps its position instead. Iterators
 * and items() reach the vector unchecked, and its usual invalidation rules hold for references and
 * iterators kept across changes.
 */
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "jx/core/Exception.h"

namespace jx::core {

// Contiguous sequence owned by value. Indexed access is checked: OutOfRangeException(index, count).
template <typename T>
class Array {
  public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    Array() = default;
    Array(std::initializer_list<T> items) : m_items(items) {}
    explicit Array(std::vector<T> items) : m_items(std::move(items)) {}
    virtual ~Array() = default;
    Array(const Array&) = default;
    Array(Array&&) noexcept = default;
    Array& operator=(const Array&) = default;
    Array& operator=(Array&&) noexcept = default;

    int count() const { return static_cast<int>(m_items.size()); }
    bool isEmpty() const { return m_items.empty(); }

    const T& operator[](int index) const {
        check(index);
        return m_items[static_cast<size_t>(index)];
    }
    T& operator[](int index) {
        check(index);
        return m_items[static_cast<size_t>(index)];
    }
    // On an empty array the index is -1, so this throws OutOfRangeException(-1, 0).
    const T& last() const { return (*this)[count() - 1]; }
    T& last() { return (*this)[count() - 1]; }

    void append(const T& value) { m_items.push_back(value); }
    void append(T&& value) { m_items.push_back(std::move(value)); }
    template <typename... Args>
    T& emplace(Args&&... args) {
        return m_items.emplace_back(std::forward<Args>(args)...);
    }
    // Position < 0 inserts at the front; position >= count appends.
    void insert(int index, T value) {
        // With three elements, -2 becomes 0 and 9 becomes 3.
        if (index < 0)
            index = 0;
        if (index > count())
            index = count();
        m_items.insert(m_items.begin() + index, std::move(value));
    }
    void removeAt(int index) {
        check(index);
        // Later elements move down one: removing index 1 of {a, b, c} puts c at 1, so a forward
        // loop must not advance after a removal.
        m_items.erase(m_items.begin() + index);
    }
    void clear() { m_items.clear(); }
    void reserve(int n) {
        // A negative n cast to size_t would become a huge request and make the vector throw.
        if (n > 0)
            m_items.reserve(static_cast<size_t>(n));
    }
    int indexOf(const T& value) const {
        // Linear search from the front; with duplicates the lowest index wins, so 7 in {5, 7, 7}
        // gives 1.
        for (int i = 0; i < count(); ++i)
            if (m_items[static_cast<size_t>(i)] == value)
                return i;
        return -1;
    }
    bool contains(const T& value) const { return indexOf(value) >= 0; }

    iterator begin() { return m_items.begin(); }
    iterator end() { return m_items.end(); }
    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }

    const std::vector<T>& items() const { return m_items; }
    std::vector<T>& items() { return m_items; }

    friend bool operator==(const Array& a, const Array& b) { return a.m_items == b.m_items; }
    friend bool operator!=(const Array& a, const Array& b) { return a.m_items != b.m_items; }

  private:
    void check(int index) const {
        // An index equal to the count is refused too: three elements allow 0 to 2, an empty array
        // none.
        if (index < 0 || index >= count())
            throw OutOfRangeException(index, count());
    }

    std::vector<T> m_items;
};

}  // namespace jx::core
