#include "tunnel_client/engine/BackupQueue.h"

#include <vector>

#include "tunnel_client/client/TunnelPacket.h"

namespace tunnel {

bool BackupQueue::push(const jx::core::Binary& packet) {
    return push(jx::core::Binary(packet));
}

bool BackupQueue::push(jx::core::Binary&& packet) {
    if (m_bytes + packet.length() > m_limit)
        return false;
    Backup backup;
    packet::View view;
    // Widened before the choice: with the unsigned number on one side, -1 would become 2^32 - 1.
    backup.sequence = packet::parse(packet, view) ? static_cast<int64_t>(view.sequence) : -1;
    m_bytes += packet.length();
    backup.packet = std::make_shared<const jx::core::Binary>(std::move(packet));
    m_queue.push_back(std::move(backup));
    return true;
}

int BackupQueue::ackUpTo(uint32_t seq) {
    int released = 0;
    while (!m_queue.empty()) {
        const Backup& oldest = m_queue.front();
        // Serial-number order: the backup is covered when it is not after seq.
        const int32_t distance = static_cast<int32_t>(static_cast<uint32_t>(oldest.sequence) - seq);
        if (distance > 0)
            break;
        m_bytes -= oldest.packet->length();
        m_queue.pop_front();
        ++released;
    }
    return released;
}

const jx::core::Binary* BackupQueue::find(uint32_t seq) const {
    if (m_queue.empty())
        return nullptr;
    const uint32_t index = seq - oldestSequence();
    if (index >= m_queue.size())
        return nullptr;
    const Backup& backup = m_queue[index];
    return static_cast<uint32_t>(backup.sequence) == seq ? backup.packet.get() : nullptr;
}

void BackupQueue::forEach(const std::function<void(const jx::core::Binary&)>& callback) const {
    std::vector<std::shared_ptr<const jx::core::Binary>> snapshot;
    snapshot.reserve(m_queue.size());
    for (const Backup& backup : m_queue)
        snapshot.push_back(backup.packet);
    for (const auto& packet : snapshot)
        callback(*packet);
}

void BackupQueue::clear() {
    m_queue.clear();
    m_bytes = 0;
}

}  // namespace tunnel
