#pragma once

#include <cstdint>

namespace tunnel {

// Read credit a forwarded channel lends itself before the node granted anything (TCP 8192 bytes, UDP
// 65536). The node's window grants pay the debt first; only what exceeds it becomes new credit. 64 bits:
// a node's negative grants add to the debt, and no grant it sends may overflow it.
class CreditDebt {
  public:
    void lend(int64_t bytes) { m_debt = bytes; }
    // The credit a grant gives once the debt is paid; 0 while it only pays the debt.
    int64_t settle(int32_t grant) {
        if (grant < m_debt) {
            m_debt -= grant;
            return 0;
        }
        const int64_t credit = static_cast<int64_t>(grant) - m_debt;
        m_debt = 0;
        return credit;
    }
    int64_t debt() const { return m_debt; }

  private:
    int64_t m_debt = 0;
};

}  // namespace tunnel
