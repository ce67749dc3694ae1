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
    bool isBlocked() const { return m_waiting; }

    uint16_t channelId() const { return m_channelId; }
    const DataEncryptor* encryptor() const { return m_encryptor.get(); }

  private:
    bool _sendPiece(const uint8_t* bytes, int length);
    bool _send(jx::core::Binary& packet);

    ForwardTunnel* m_tunnel;  // not owned
    packet::Kind m_kind;
    uint16_t m_channelId;
    std::unique_ptr<DataEncryptor> m_encryptor;

    bool m_waiting = false;
    bool m_openWaiting = false;
    uint16_t m_port = 0;
    jx::core::Binary m_data;  // plain bytes not yet taken by the tunnel
    int64_t m_grant = 0;      // window grants not yet sent
    bool m_closeWaiting = false;
};

}  // namespace tunnel
