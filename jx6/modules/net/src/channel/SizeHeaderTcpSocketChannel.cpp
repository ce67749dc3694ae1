#include "jx/net/SizeHeaderTcpSocketChannel.h"

#include "jx/core/Endian.h"
#include "jx/net/SizeHeaderCapsulator.h"

namespace jx::net {

namespace {

constexpr int kCredit = 1048576;
// Control connections carry bulk tunnel data: read in large pieces to save system calls.
constexpr int kReadSize = 65536;
constexpr int kHeader = SizeHeaderCapsulator::HEADER_SIZE;
// What one cycle queues (a tunnel's data messages of every channel read in it) stays allocated between
// cycles: a send queue given back after every send would regrow, copy by copy, on the next cycle.
constexpr int kSendKeep = 2 << 20;

}  // namespace

SizeHeaderTcpSocketChannel::SizeHeaderTcpSocketChannel(Socket* s, SocketEventSelector* sel, int limit,
                                                       int keep)
    : TcpSocketChannel(s, sel),
      m_reader(limit, keep),
      m_frameHandler([this](const uint8_t* payload, int length) { return _onFrame(payload, length); }),
      m_keep(keep) {
    setReadSize(kReadSize);
    setFlushAtCycleEnd(true);
    setFlushOthersAfterRead(true);
    setKeepCapacity(DEFAULT_KEEP_CAPACITY, kSendKeep);
    recv(kCredit);
}

bool SizeHeaderTcpSocketChannel::sendFrame(const jx::core::Binary& payload) {
    if (!isValid())
        return false;
    uint8_t header[kHeader];
    SizeHeaderCapsulator::writeHeader(header, payload.length());
    return write(header, kHeader) && write(payload);
}

void SizeHeaderTcpSocketChannel::onBytesReceived(const uint8_t* data, int length) {
    recv(length);  // reading never stops for lack of credit
    if (m_reader.feed(data, length, m_frameHandler) == SizeHeaderFrameReader::Result::OverLimit)
        disconnect();
}

// Frames of a channel that was closed or aborted by the handler of an earlier one are not delivered.
bool SizeHeaderTcpSocketChannel::_onFrame(const uint8_t* payload, int length) {
    // Empty frames are valid on the wire and dropped. What a frame's handler sends (a tunnel's window
    // grant for the data it just wrote) is queued: the answers to every frame of one read cycle leave
    // together at its end, one system call and one wake-up of the peer instead of one per frame.
    if (length > 0)
        onFramePayload(payload, length);
    return _stillReading();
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

bool SizeHeaderTcpSocketChannel::_stillReading() const {
    return isValid() && state() != State::STATE_ABORTING;
}

}  // namespace jx::net
