/*
 * Wraps std::deque as a queue: push adds at the back, and both pop forms take from the front and
 * report an empty queue by returning false. It has no locking, so sharing it between threads needs
 * an outside lock.
 */
#pragma once

#include <deque>
#include <utility>

namespace jx::core {

// FIFO queue.
template <typename T>
class Queue {
  public:
    virtual ~Queue() = default;

    void push(T value) { m_items.push_back(std::move(value)); }
    // Removes the head into out; false (out untouched) when empty.
    bool pop(T& out) {
        if (m_items.empty())
            return false;
        // The head is moved out before pop_front() destroys it.
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }
    bool pop() {
        if (m_items.empty())
            return false;
        m_items.pop_front();
        return true;
    }
    // Calling this on an empty queue is undefined, so check isEmpty() first.
    T& front() { return m_items.front(); }
    const T& front() const { return m_items.front(); }
    bool isEmpty() const { return m_items.empty(); }
    int count() const { return static_cast<int>(m_items.size()); }
    void clear() { m_items.clear(); }

    typename std::deque<T>::iterator begin() { return m_items.begin(); }
    typename std::deque<T>::iterator end() { return m_items.end(); }
    typename std::deque<T>::const_iterator begin() const { return m_items.begin(); }
    typename std::deque<T>::const_iterator end() const { return m_items.end(); }

  private:
    std::deque<T> m_items;
};

}  // namespace jx::core
