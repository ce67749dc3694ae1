#include "tunnel_client/engine/ChannelRegistry.h"

#include <algorithm>

#include "tunnel_client/engine/ChannelSetup.h"

namespace tunnel {

ChannelRegistry::ChannelRegistry() = default;

ChannelRegistry::~ChannelRegistry() = default;

uint16_t ChannelRegistry::pickId() const {
    if (m_live.size() + m_waiting.size() >= kIds)
        return 0;
    return pickChannelId([this](uint16_t candidate) { return _isUsed(candidate); });
}

ChannelState* ChannelRegistry::add(std::unique_ptr<ChannelState> channel) {
    ChannelState* added = channel.get();
    m_live[channel->id()] = std::move(channel);
    return added;
}

ChannelState* ChannelRegistry::find(uint16_t id) const {
    const auto found = m_live.find(id);
    return found == m_live.end() ? nullptr : found->second.get();
}

ChannelState* ChannelRegistry::find(uint16_t id, const IChannelPort* port) const {
    ChannelState* channel = find(id);
    return channel && port && channel->port() == port ? channel : nullptr;
}

std::unique_ptr<ChannelState> ChannelRegistry::detach(uint16_t id) {
    const auto found = m_live.find(id);
    if (found == m_live.end())
        return nullptr;
    std::unique_ptr<ChannelState> channel = std::move(found->second);
    m_live.erase(found);
    return channel;
}

void ChannelRegistry::keepWaiting(std::unique_ptr<ChannelState> channel) {
    m_waiting.push_back(std::move(channel));
}

void ChannelRegistry::resumeBlocked() {
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if ((*it)->resume()) {
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<uint16_t> blocked;
    blocked.reserve(m_live.size());
    for (const auto& entry : m_live) {
        if (entry.second->isBlocked())
            blocked.push_back(entry.first);
    }
    // By id: a channel a resume ended is not found again.
    for (uint16_t id : blocked) {
        if (ChannelState* channel = find(id))
            channel->resume();
    }
}

std::vector<ChannelState*> ChannelRegistry::live() const {
    std::vector<ChannelState*> channels;
    channels.reserve(m_live.size());
    for (const auto& entry : m_live)
        channels.push_back(entry.second.get());
    return channels;
}

void ChannelRegistry::clear() {
    m_live.clear();
    m_waiting.clear();
}

bool ChannelRegistry::_isUsed(uint16_t id) const {
    if (m_live.count(id) != 0)
        return true;
    return std::any_of(m_waiting.begin(), m_waiting.end(),
                       [id](const auto& channel) { return channel->id() == id; });
}

}  // namespace tunnel
