#include "tunnel_client/engine/ReceiveWindow.h"

#include <algorithm>
#include <climits>

#include "tunnel_client/engine/IChannelPort.h"

#ifndef PROTECT_RECEIVE_WINDOW
#error "PROTECT_RECEIVE_WINDOW is set by the build"
#endif

namespace tunnel {

const int kReceiveWindow = PROTECT_RECEIVE_WINDOW;

static_assert(PROTECT_RECEIVE_WINDOW >= 16384 && PROTECT_RECEIVE_WINDOW <= 67108864,
              "the receive window is checked when the build is configured");

ReceiveWindow::ReceiveWindow(int firstGrant, WindowBudget* budget, WindowHistory* history)
    : m_budget(budget), m_history(history), m_firstWindow(std::max(firstGrant, 1)), m_window(m_firstWindow) {}

ReceiveWindow::~ReceiveWindow() {
    release();
}

void ReceiveWindow::release() {
    if (m_released)
        return;
    m_released = true;
    if (m_budget)
        m_budget->give(m_window - m_firstWindow);
}

int32_t ReceiveWindow::open(uint32_t now) {
    if (m_history && m_granted == 0 && !m_released) {
        int64_t extra = std::min(m_history->learned(now), kMaxWindow) - m_window;
        // At most half of what is left: channels opened together share the budget, and some is always
        // left for growth, rather than the first few taking it all and the rest staying at the first grant.
        if (m_budget)
            extra = std::min(extra, m_budget->available() / 2);
        if (extra > 0 && (!m_budget || m_budget->take(extra)))
            m_window += extra;
    }
    const int32_t grant = static_cast<int32_t>(std::min<int64_t>(m_window, INT32_MAX));
    _noteGrant(m_granted, now);
    m_granted += grant;
    return grant;
}

int64_t ReceiveWindow::received(int64_t bytes, uint32_t now) {
    if (bytes <= 0)
        return 0;
    if (m_probing && m_received + bytes > m_probeOffset) {
        const int32_t sample = static_cast<int32_t>(now - m_probeSent);
        if (sample >= 0)
            _noteRoundTrip(sample);
        m_probing = false;
    }
    const int64_t before = m_received;
    m_received += bytes;
    if (m_received <= m_granted)
        return 0;
    return std::min(bytes, m_received - std::max(before, m_granted));
}

int32_t ReceiveWindow::consumed(int64_t bytes, uint32_t now) {
    if (bytes <= 0)
        return 0;
    if (!m_inEpoch) {
        m_inEpoch = true;
        m_epochStart = now;
        m_epochRead = _read();
    }
    m_consumed += bytes;
    _maybeGrow(now);
    const int64_t due = m_consumed + m_window - m_granted;
    if (due < _step())
        return 0;
    const int32_t grant = static_cast<int32_t>(std::min<int64_t>(due, INT32_MAX));
    _noteGrant(m_granted, now);
    m_granted += grant;
    return grant;
}

void ReceiveWindow::_maybeGrow(uint32_t now) {
    // Read bytes are never more than consumed ones: the system's backlog is asked only when it matters.
    if (m_consumed - m_epochRead < m_window)
        return;
    const int32_t elapsed = static_cast<int32_t>(now - m_epochStart);
    // Without a measure there is nothing to compare with; a measure of 0 ms (loopback) counts as 1.
    const bool inTime =
        m_srtt8 >= 0 && elapsed >= 0 && elapsed <= kGrowthRoundTrips * std::max<int64_t>(m_srtt8 / 8, 1);
    if (inTime && _read() - m_epochRead < m_window)
        return;  // part of it is still in the system's buffers; it may yet be read in time
    m_inEpoch = false;
    if (!inTime)
        return;
    const int64_t next = std::min(m_window * 2, std::max(kMaxWindow, m_firstWindow));
    const int64_t growth = next - m_window;
    if (growth > 0 && !m_released && (!m_budget || m_budget->take(growth)))
        m_window = next;
    if (m_history)
        m_history->note(std::min(m_window, kMaxWindow), now);
}

int64_t ReceiveWindow::_read() const {
    const int64_t backlog = m_backlog ? std::max<int64_t>(m_backlog->unread(), 0) : 0;
    return m_consumed - std::min(backlog, m_consumed);
}

void ReceiveWindow::_noteRoundTrip(int32_t sample) {
    m_minRttMs = m_minRttMs < 0 ? sample : std::min(m_minRttMs, sample);
    const int64_t limit8 = int64_t{8} * kSampleRoundTrips * std::max(m_minRttMs, 1);
    if (m_srtt8 < 0) {
        m_srtt8 = int64_t{8} * sample;
    } else if (int64_t{8} * sample <= limit8) {
        m_srtt8 += sample - m_srtt8 / 8;
    }
    // A first sample the node was slow to answer is brought back by the shorter ones after it.
    m_srtt8 = std::min(m_srtt8, limit8);
}

void ReceiveWindow::_noteGrant(int64_t before, uint32_t now) {
    if (m_probing)
        return;
    m_probing = true;
    m_probeSent = now;
    m_probeOffset = before;
}

}  // namespace tunnel
