/*
 * Packets join one framed byte stream, and push and pull advance absolute marks along it, keeping
 * m_base <= m_frame <= m_pulled <= m_entered <= m_end.
 */
#include "sim/SimConnection.h"

#include <algorithm>

#include "jx/core/Endian.h"

namespace tunnel::sim {

void SimPipe::sendPacket(const jx::core::Binary& packet) {
    if (m_cut)
        return;
    uint8_t head[4];
    jx::core::writeLE32(head, static_cast<uint32_t>(packet.length()));
    m_buf.insert(m_buf.end(), head, head + 4);
    m_buf.insert(m_buf.end(), packet.data(), packet.data() + packet.length());
    m_end += 4 + packet.length();
}

int64_t SimPipe::push(int64_t n) {
    if (m_cut)
        return 0;
    int64_t moved = std::max<int64_t>(0, std::min({n, queued(), room()}));
    // With 90 bytes entered, the cut at 100 and 30 to move, 10 still enter, possibly ending
    // mid-frame.
    if (m_cutAt >= 0 && m_entered + moved >= m_cutAt) {
        moved = std::max<int64_t>(0, m_cutAt - m_entered);
        m_cut = true;
    }
    m_entered += moved;
    return moved;
}

int64_t SimPipe::pull(int64_t n, std::vector<jx::core::Binary>& out) {
    const int64_t taken = std::min(n, inPipe());
    m_pulled += taken;
    // A partial frame waits for a later pull: at size 10, 13 bytes past m_frame are one short.
    while (m_pulled - m_frame >= 4) {
        const uint8_t* head = m_buf.data() + (m_frame - m_base);
        const int64_t size = jx::core::readLE32(head);
        if (m_pulled - m_frame < 4 + size)
            break;
        out.emplace_back(head + 4, static_cast<int>(size));
        m_frame += 4 + size;
    }
    // Drops what every mark has passed once it is the larger part of the buffer.
    const int64_t done = m_frame - m_base;
    // Fewer bytes shift down than are dropped, so erasing stays cheap per byte.
    if (done > 65536 && done * 2 > static_cast<int64_t>(m_buf.size())) {
        m_buf.erase(m_buf.begin(), m_buf.begin() + done);
        m_base = m_frame;
    }
    return taken;
}

}  // namespace tunnel::sim
