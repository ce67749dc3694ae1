#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tunnel_client/engine/ChannelState.h"

namespace tunnel {

// The channels of one kind, TCP or UDP, of one tunnel, by id, whichever forward accepted them: the node's
// messages name a channel by its id alone, so an id is unique among them and every packet reaches exactly
// one. Holds the live channels and the closed ones whose messages still wait for room (their ids stay
// taken until flushed). Owns both.
class ChannelRegistry {
  public:
    // Ids 1..65535; 0 names no channel.
    static constexpr size_t kIds = 65535;

    ChannelRegistry();
    ~ChannelRegistry();

    // A random id used by no live and no waiting channel; 0 when every id is taken.
    uint16_t pickId() const;
    ChannelState* add(std::unique_ptr<ChannelState> channel);
    // The live channel with this id, or null.
    ChannelState* find(uint16_t id) const;
    // The live channel with this id while it still belongs to the port, or null.
    ChannelState* find(uint16_t id, const IChannelPort* port) const;
    // Takes a live channel out of the table.
    std::unique_ptr<ChannelState> detach(uint16_t id);
    // A closed channel whose messages wait for room.
    void keepWaiting(std::unique_ptr<ChannelState> channel);
    // Closed channels first (they are older than anything a live one holds), then the blocked live
    // ones, listed before any resumes so a resume that changes the table does not disturb the walk.
    void resumeBlocked();
    // Every live channel, for the tunnel's reset.
    std::vector<ChannelState*> live() const;
    // Forgets every channel without messages to the node.
    void clear();
    int liveCount() const { return static_cast<int>(m_live.size()); }
    int waitingCount() const { return static_cast<int>(m_waiting.size()); }

  private:
    bool _isUsed(uint16_t id) const;

    std::unordered_map<uint16_t, std::unique_ptr<ChannelState>> m_live;
    std::vector<std::unique_ptr<ChannelState>> m_waiting;
};

}  // namespace tunnel
