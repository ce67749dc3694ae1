#pragma once

namespace jx::async::detail {

// Number of reactor operations in flight: every queued completion, every armed delay and every
// occupied wait slot holds one count. The reactor is idle only when it is back to 0. Reactor thread.
class Flight {
  public:
    void add() { ++m_pending; }
    // One operation has completed; a completion without a matching count is a broken invariant.
    void done();
    int count() const { return m_pending; }

  private:
    int m_pending = 0;
};

}  // namespace jx::async::detail
