#include "tunnel_client/forward/UdpForwardDataChannel.h"

#include <algorithm>
#include <climits>

#include "jx/core/Timer.h"

namespace tunnel {

using jx::core::Binary;
using jx::core::Timer;

UdpForwardDataChannel::UdpForwardDataChannel(jx::net::UdpSocketChannel* socketChannel,
                                             const jx::net::SocketAddress& endpoint, TunnelCore* core)
    : UdpChannel(socketChannel, endpoint), m_core(core) {
    onReceived = [this](Binary& data) {
        m_core->applicationData(packet::kUdp, m_channelId, this, data.data(), data.length(), Timer::now());
    };
    onSent = [this](int bytes) {
        m_core->applicationWrote(packet::kUdp, m_channelId, this, bytes, Timer::now());
    };
    onClosed = [this] { m_core->channelClosed(packet::kUdp, m_channelId, this, Timer::now()); };
}

UdpForwardDataChannel::~UdpForwardDataChannel() {
    if (m_channelId != 0)
        m_core->channelClosed(packet::kUdp, m_channelId, this, Timer::now());
}

bool UdpForwardDataChannel::open(uint16_t forwardPort) {
    m_channelId = m_core->openChannel(packet::kUdp, forwardPort, this, Timer::now());
    return m_channelId != 0;
}

void UdpForwardDataChannel::write(const uint8_t* data, int length) {
    // A datagram the shared socket cannot queue is lost as UDP may lose it; its bytes are granted
    // again, or every such loss would shrink the node's window for good.
    if (!sendTo(Binary(data, length)) && state() == State::Open)
        m_core->applicationWrote(packet::kUdp, m_channelId, this, length, Timer::now());
}

void UdpForwardDataChannel::allowRead(int64_t bytes) {
    recv(static_cast<int>(std::min<int64_t>(bytes, INT_MAX)));
}

void UdpForwardDataChannel::end() {
    close();
}

void UdpForwardDataChannel::abort() {
    UdpChannel::abort();
}

}  // namespace tunnel
