#include "jx/net/SizeHeaderTcpSocketChannel.h"

#include <algorithm>

#include "jx/core/Assert.h"
#include "jx/core/Endian.h"
#include "jx/net/SizeHeaderCapsulator.h"

namespace jx::net {

namespace {

constexpr const char* kSource = "jx6/modules/net/src/channel/SizeHeaderTcpSocketChannel";
constexpr int kCredit = 1048576;
// Control connections carry bulk tunnel data: read in large pieces to save system calls.
constexpr int kReadSize = 65536;
constexpr int kHeader = SizeHeaderCapsulator::HEADER_SIZE;

int32_t frameSize(const uint8_t* p) {
    return static_cast<int32_t>(jx::core::readLE32(p));
}

}  // namespace

SizeHeaderTcpSocketChannel::SizeHeaderTcpSocketChannel(Socket* s, SocketEventSelector* sel, int limit,
                                                       int keep)
    : TcpSocketChannel(s, sel), m_sb(limit, keep), m_keep(keep) {
    setReadSize(kReadSize);
    recv(kCredit);
}

bool SizeHeaderTcpSocketChannel::sendFrame(const jx::core::Binary& payload) {
    if (!isValid())
        return false;
    jx::core::Binary header;
    header.resize(kHeader);
    SizeHeaderCapsulator::writeHeader(header.data(), payload.length());
    return write(header) && write(payload);
}

// Same outcome as appending the bytes to the frame buffer and decoding from there, but whole frames
// are cut straight out of the received bytes; only a frame split across reads waits in the buffer.
void SizeHeaderTcpSocketChannel::onBytesReceived(const uint8_t* data, int length) {
    recv(length);  // reading never stops for lack of credit
    if (static_cast<int64_t>(m_sb.available()) + length > m_sb.limit()) {
        disconnect();
        return;
    }
    const uint8_t* p = data;
    int left = length;
    if (!m_sb.isEmpty()) {
        const int used = _completeBuffered(p, left);
        p += used;
        left -= used;
        if (!m_sb.isEmpty()) {
            JX_ASSERT(left == 0, kSource);
            return;
        }
    }
    while (left >= kHeader && _stillReading()) {
        const int32_t size = frameSize(p);
        if (size < kHeader || size > left)
            break;
        _deliver(p + kHeader, size - kHeader);
        p += size;
        left -= size;
    }
    if (left > 0 && _stillReading())
        JX_ASSERT(m_sb.write(p, left), kSource);
}

// Feeds the frame waiting in the buffer from the received bytes; returns how many it took. When the
// frame is complete it is delivered and the buffer is empty again.
int SizeHeaderTcpSocketChannel::_completeBuffered(const uint8_t* p, int length) {
    int used = 0;
    if (m_sb.available() < kHeader) {
        const int take = std::min(kHeader - m_sb.available(), length);
        JX_ASSERT(m_sb.write(p, take), kSource);
        used += take;
        if (m_sb.available() < kHeader)
            return used;
    }
    const int32_t size = frameSize(m_sb.data());
    // A size below 4 is never decoded: everything waits in the buffer until its limit is reached.
    const int take = size < kHeader ? length - used : std::min(size - m_sb.available(), length - used);
    JX_ASSERT(m_sb.write(p + used, take), kSource);
    used += take;
    if (size >= kHeader && m_sb.available() == size) {
        // Delivered where it lies, then consumed: the buffer is not touched during the callback.
        _deliver(m_sb.data() + kHeader, size - kHeader);
        m_sb.skip(size);
    }
    return used;
}

void SizeHeaderTcpSocketChannel::_deliver(const uint8_t* payload, int length) {
    if (length == 0)
        return;  // empty frames are valid on the wire and dropped
    onFramePayload(payload, length);
    // What the frame's handler sent (a tunnel's window grant for the data it just wrote) leaves before
    // the next frame is handled: the peer may go on at once.
    sendQueuedNow();
}

void SizeHeaderTcpSocketChannel::onFramePayload(const uint8_t* payload, int length) {
    m_frame.clear();
    m_frame.append(payload, length);
    if (onFrame)
        onFrame(m_frame);
    m_frame.clear();
    if (m_frame.bytes().capacity() > static_cast<size_t>(m_keep))
        m_frame.compact();
}

// Frames of a channel that was closed or aborted meanwhile are not delivered.
bool SizeHeaderTcpSocketChannel::_stillReading() const {
    return isValid() && state() != State::STATE_ABORTING;
}

}  // namespace jx::net
