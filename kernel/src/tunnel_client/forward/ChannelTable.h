#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/forward/ChannelOutbox.h"
#include "tunnel_client/engine/ChannelSetup.h"

namespace tunnel {

// The channels of one kind, TCP or UDP, of one tunnel, by id, whichever of the tunnel's forwards
// accepted them: the node's data, window and close messages name a channel by its id alone, so an id is
// unique among all of them and every packet reaches exactly one. Holds the live channels (borrowed:
// their channel servers own them and destroy closed ones on their ticks) and the outboxes of closed ones
// that still wait for room in the tunnel (owned; their ids stay taken until flushed). Channel has
// deliver(), isBlocked(), resume(). Selector thread only.
template <class Channel>
class ChannelTable {
  public:
    // Ids 1..65535; 0 names no channel.
    static constexpr size_t kIds = 65535;

    // A random id used by no live channel and no waiting outbox; 0 when every id is taken.
    uint16_t pickId() const {
        if (m_channels.size() + m_outboxes.size() >= kIds)
            return 0;
        return pickChannelId([this](uint16_t candidate) { return _isUsed(candidate); });
    }
    void add(uint16_t id, Channel* channel) { m_channels[id] = channel; }
    // Only while the id still belongs to this channel; true when it did.
    bool detach(uint16_t id, const Channel* channel) {
        const auto found = m_channels.find(id);
        if (found == m_channels.end() || found->second != channel)
            return false;
        m_channels.erase(found);
        return true;
    }
    bool holds(uint16_t id, const Channel* channel) const {
        const auto found = m_channels.find(id);
        return found != m_channels.end() && found->second == channel;
    }
    void keepOutbox(std::unique_ptr<ChannelOutbox> outbox) { m_outboxes.push_back(std::move(outbox)); }

    // A packet with a channel id goes to the live channel with that id; otherwise it is dropped.
    void deliver(const packet::View& packet) {
        if (!packet.hasChannel)
            return;
        const auto found = m_channels.find(packet.channel);
        if (found != m_channels.end())
            found->second->deliver(packet);
    }

    // The tunnel has room again. Ends of closed channels first: they are older than anything a live
    // channel holds. The blocked channels are listed before any resumes, so a resume that changes the table
    // does not disturb the walk.
    void resumeBlocked() {
        for (auto it = m_outboxes.begin(); it != m_outboxes.end();) {
            if ((*it)->flush()) {
                it = m_outboxes.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<Channel*> channels;
        channels.reserve(m_channels.size());
        for (const auto& entry : m_channels) {
            if (entry.second->isBlocked())
                channels.push_back(entry.second);
        }
        for (Channel* channel : channels)
            channel->resume();
    }

    // Forgets every channel and drops every waiting outbox, without messages to the node.
    void clear() {
        m_channels.clear();
        m_outboxes.clear();
    }
    int liveCount() const { return static_cast<int>(m_channels.size()); }

  private:
    bool _isUsed(uint16_t id) const {
        if (m_channels.count(id) != 0)
            return true;
        return std::any_of(m_outboxes.begin(), m_outboxes.end(),
                           [id](const auto& outbox) { return outbox->channelId() == id; });
    }

    std::unordered_map<uint16_t, Channel*> m_channels;
    std::vector<std::unique_ptr<ChannelOutbox>> m_outboxes;
};

}  // namespace tunnel
