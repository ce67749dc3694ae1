#pragma once

#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/net/SizeHeaderTcpSocketChannel.h"

namespace tunnel {

// The control connection to an edge node: size-header frames whose payload is
//   0x01(1) kind(1) body...      kind 0x01 = control dictionary, 0x02 = tunnel data
// Frames with another first byte, an unknown kind or fewer than two bytes are ignored.
//
// Dictionary body: one entry per key in key order, no count and no overall length:
//   key(UTF-8) 0x00 length(4, signed LE) value(length)
// What a frame carries goes to one handler, the channel's owner, called directly: tunnel data reaches
// the tunnel data client in one call. Frames that arrive before a handler is set are dropped.
// Selector thread only.
class ProtocolChannel : public jx::net::SizeHeaderTcpSocketChannel {
  public:
    // The owner of the channel. Its calls may send and disconnect, but must not destroy the channel.
    class IHandler {
      public:
        // A non-empty dictionary from the node.
        virtual void dictionaryReceived(jx::core::Dictionary<jx::core::Binary>& dictionary) = 0;
        // The body of a tunnel-data frame; valid only during the call.
        virtual void dataReceived(jx::core::Binary& data) = 0;
        virtual ~IHandler() = default;
    };

    // Takes the socket's descriptor over (the socket is left empty); the selector is borrowed.
    ProtocolChannel(jx::net::Socket* socket, jx::net::SocketEventSelector* selector);
    ~ProtocolChannel() override;

    // Set once by the owner; borrowed, outlives the channel.
    void setHandler(IHandler* handler) { m_handler = handler; }

    bool sendDictionary(const jx::core::Dictionary<jx::core::Binary>& dictionary);
    // One tunnel-data frame; the packet is copied once, into the send buffer.
    bool sendData(const jx::core::Binary& packet);

    // Body of a dictionary frame (without the two prefix bytes).
    static jx::core::Binary encodeDictionary(const jx::core::Dictionary<jx::core::Binary>& dictionary);
    // Never fails as a whole: a malformed tail ends decoding and the entries before it remain.
    static jx::core::Dictionary<jx::core::Binary> decodeDictionary(const jx::core::Binary& body);

  protected:
    void onFramePayload(const uint8_t* payload, int length) override;

  private:
    void _releaseData();

    IHandler* m_handler = nullptr;  // not owned
    // The body of the tunnel-data frame being delivered; reused, so steady traffic allocates nothing.
    jx::core::Binary m_data;
};

}  // namespace tunnel
