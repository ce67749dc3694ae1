#pragma once

#include "jx/net/SizeHeaderFrameReader.h"
#include "jx/net/TcpSocketChannel.h"

namespace jx::net {

// A TcpSocketChannel that cuts the byte stream into size-header frames with a SizeHeaderFrameReader.
// Reading never stops for lack of credit; more than `limit` unread bytes disconnect the channel, so a
// peer announcing a huge frame cannot make us buffer without bound. Empty frames are dropped.
// The channel reads the stream itself (onReceived is not called); owners use onFrame. Selector thread
// only.
class SizeHeaderTcpSocketChannel : public TcpSocketChannel {
  public:
    // The tunnel control connections use a limit of 10 MiB and keep 10240 bytes.
    static constexpr int CONTROL_LIMIT = 10485760;
    static constexpr int CONTROL_KEEP = 10240;

    SizeHeaderTcpSocketChannel(Socket* s, SocketEventSelector* sel, int limit, int keep);

    std::function<void(jx::core::Binary& payload)> onFrame;

    // Queues one frame; only while the channel has a descriptor.
    bool sendFrame(const jx::core::Binary& payload);

  protected:
    void onBytesReceived(const uint8_t* data, int length) override;
    // Every non-empty frame's payload, in order, read in place: the bytes are valid during the call only.
    // By default a copy goes to onFrame; a subclass that parses its frames itself overrides this and
    // saves the copy.
    virtual void onFramePayload(const uint8_t* payload, int length);

  private:
    bool _onFrame(const uint8_t* payload, int length);
    bool _stillReading() const;

    SizeHeaderFrameReader m_reader;
    SizeHeaderFrameReader::FrameHandler m_frameHandler;  // made once: called for every frame
    int m_keep;
    jx::core::Binary m_frame;  // the payload handed to onFrame, reused
};

}  // namespace jx::net
