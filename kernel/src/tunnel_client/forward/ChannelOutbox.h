#pragma once

#include <cstdint>
#include <memory>

#include "jx/core/Binary.h"
#include "tunnel_client/client/DataEncryptor.h"
#include "tunnel_client/client/TunnelPacket.h"

namespace tunnel {

class ForwardTunnel;

// The messages of one forwarded channel on their way into the tunnel. Normally each goes straight to the
// downstream tunnel. While the tunnel refuses packets (64 MiB unacknowledged, or dead) they wait here in
// order - open, data, the sum of the window grants, close - and flush() sends them once there is room,
// so no application byte is dropped silently. Data payloads are encrypted at the moment they are sent,
// with the number the packet gets as salt. Datagrams (UDP channels) never wait: one that cannot go at
// once is dropped, as UDP would. Selector thread only.
class ChannelOutbox {
  public:
    // Payload bytes per data message: the size the application's socket was once read in, so the node
    // sees the same messages however large the reads are.
    static constexpr int kMaxPiece = 8192;

    // The tunnel is borrowed; a null encryptor sends payloads in clear.
    ChannelOutbox(ForwardTunnel* tunnel, packet::Kind kind, uint16_t channelId,
                  std::unique_ptr<DataEncryptor> encryptor);

    void open(uint16_t port);
    void data(const uint8_t* bytes, int length);
    // One whole datagram as one data message, never split and never queued. Dropped (false) while
    // anything waits here (so it never overtakes the open), when the tunnel refuses it, or when its
    // payload, enciphered or not, is over 65535 bytes.
    bool datagram(const uint8_t* bytes, int length);
    void window(int32_t grant);
    void close();

    // Sends what waits, in order, as far as the tunnel takes it. True when nothing waits any more.
    bool flush();
    // Something waits for room in the tunnel.
    bool isBlocked() const;

    uint16_t channelId() const { return m_channelId; }
    const DataEncryptor* encryptor() const { return m_encryptor.get(); }

  private:
    // Where the channel's open and close messages are. Data and grants wait in m_data and m_grant,
    // between a waiting open and a waiting close; a channel's messages after its close go as before.
    enum class State {
        Fresh,             // no open asked for
        OpenWaits,         // the open message waits for room, before everything else
        Open,              // the open message has gone
        CloseWaits,        // the close message waits for room, after everything else
        OpenAndCloseWait,  // closed before the waiting open could go: both wait
        Closed,            // the close message has gone
    };

    bool _sendPiece(const uint8_t* bytes, int length);
    bool _send(jx::core::Binary& packet);

    ForwardTunnel* m_tunnel;  // not owned
    packet::Kind m_kind;
    uint16_t m_channelId;
    std::unique_ptr<DataEncryptor> m_encryptor;

    State m_state = State::Fresh;
    uint16_t m_port = 0;
    jx::core::Binary m_data;  // plain bytes not yet taken by the tunnel
    int64_t m_grant = 0;      // window grants not yet sent
};

}  // namespace tunnel
