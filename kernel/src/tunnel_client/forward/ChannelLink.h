#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_client/engine/CreditDebt.h"
#include "tunnel_client/engine/ReceiveWindow.h"

namespace tunnel {

class ChannelOutbox;
class DataEncryptor;
class ForwardTunnel;

// One forwarded channel's side of the tunnel, what its TCP and UDP kinds do alike: it sends the open
// and the grants, takes the node's open reply, data, window and close messages, deciphers data, holds
// the node to its window and settles the node's grants against the credit the channel lent itself.
// Data beyond the window is reported to the tunnel; on a TCP channel it ends the channel, on a UDP
// channel the datagram is dropped (UDP may lose datagrams) and the channel goes on. What the channel's socket
// does with each step is left to the callbacks; a callback may destroy neither the link nor its channel.
//
// Owns the outbox (with the encryptor), the receive window and the debt; borrows the tunnel, which
// outlives it. A member of its data channel, selector thread only.
class ChannelLink {
  public:
    // The node refused the open, sent data that does not decipher, or sent beyond a TCP channel's window.
    std::function<void()> onAbort;
    // The node closed the channel.
    std::function<void()> onNodeClosed;
    // Deciphered data within the window, for the application (may be empty).
    std::function<void(const uint8_t* data, int length)> onData;
    // Read credit a window grant gives once the debt is paid (0 while it only pays the debt).
    std::function<void(int64_t credit)> onCredit;

    // A null encryptor sends payloads in clear. firstGrant is the window granted the node at the start.
    ChannelLink(ForwardTunnel* tunnel, packet::Kind kind, uint16_t channelId,
                std::unique_ptr<DataEncryptor> encryptor, int firstGrant);
    ~ChannelLink();
    ChannelLink(const ChannelLink&) = delete;
    ChannelLink& operator=(const ChannelLink&) = delete;

    // Sends the open for the forward's port and the first grant; initialCredit is what the channel
    // reads before any grant, owed until the node's grants pay it.
    void open(uint16_t port, int initialCredit);
    // A packet from the node addressed to this channel; nothing once finished.
    void deliver(const packet::View& packet);
    // Bytes the application took: grants the node more when that is due.
    void consumed(int bytes);
    // Sends what waits for room in the tunnel. True when nothing waits any more.
    bool flush();
    // The channel ended: the window's share goes back to the tunnel and, if tellNode, the close goes
    // out. The outbox is handed back if it still waits for room (the forward keeps it), else dropped.
    std::unique_ptr<ChannelOutbox> finish(bool tellNode);

    // Null once finished.
    ChannelOutbox* outbox() const { return m_outbox.get(); }
    bool isConnected() const { return m_connected; }
    bool isBlocked() const;
    int64_t debt() const { return m_debt.debt(); }
    // The node's datagrams dropped for lying beyond the window.
    int64_t droppedDatagrams() const { return m_droppedDatagrams; }
    ReceiveWindow& receiveWindow() { return m_window; }
    const ReceiveWindow& receiveWindow() const { return m_window; }

  private:
    void _onData(const packet::View& packet);
    void _take(const uint8_t* data, int length);

    ForwardTunnel* m_tunnel;  // not owned
    packet::Kind m_kind;
    uint16_t m_channelId;
    std::unique_ptr<ChannelOutbox> m_outbox;  // owns the encryptor
    bool m_connected = false;
    ReceiveWindow m_window;  // what the node may send us
    CreditDebt m_debt;
    int64_t m_droppedDatagrams = 0;
};

}  // namespace tunnel
