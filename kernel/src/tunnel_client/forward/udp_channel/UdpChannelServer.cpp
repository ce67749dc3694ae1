#include "tunnel_client/forward/udp_channel/UdpChannelServer.h"

#include "jx/net/Socket.h"

namespace tunnel {

void UdpMainChannel::onEvents(int events) {
    if (events == 0 && onTick)
        onTick();
    UdpSocketChannel::onEvents(events);
}

int UdpMainChannel::nextDeadline() {
    const int own = UdpSocketChannel::nextDeadline();
    return tickDeadline ? jx::core::Timer::sooner(own, tickDeadline()) : own;
}

UdpChannelServer::UdpChannelServer(jx::net::SocketEventSelector* selector,
                                   const jx::net::SocketAddress& listen, int maxChannels)
    : m_maxChannels(maxChannels) {
    jx::net::Socket socket(jx::net::Socket::TYPE_UDP);
    socket.setRecvBufferSize(kBufferSize);
    socket.setSendBufferSize(kBufferSize);
    socket.setBlocking(false);
    // No SO_REUSEADDR: on Linux it would let another socket bind the same port and take our datagrams.
    if (!socket.bind(listen))
        socket.close();  // the main channel gets no descriptor: the server is invalid
    m_main = std::make_unique<UdpMainChannel>(&socket, selector);
    // Every datagram is read whole; the credit is given back as each one arrives, so reading never stops.
    m_main->recv(kBufferSize);
    m_main->onReceived = [this](jx::core::Binary& data, const jx::net::SocketAddress& from) {
        _received(data, from);
    };
    m_main->onSent = [this](int bytes, const jx::net::SocketAddress& to) { _sent(bytes, to); };
    m_main->onTick = [this] { _tick(); };
    m_main->tickDeadline = [this] { return _nextDeadline(); };
}

UdpChannelServer::~UdpChannelServer() {
    closeAll();
    m_main.reset();
}

void UdpChannelServer::closeAll() {
    m_channels.clear();
}

UdpChannel* UdpChannelServer::find(const jx::net::SocketAddress& endpoint) const {
    const auto found = m_channels.find(endpoint.toString());
    return found == m_channels.end() ? nullptr : found->second.get();
}

void UdpChannelServer::_received(jx::core::Binary& data, const jx::net::SocketAddress& from) {
    m_main->recv(data.length());
    const jx::core::String key = from.toString();
    const auto found = m_channels.find(key);
    if (found != m_channels.end()) {
        found->second->onDatagram(data);
        return;
    }
    if (channelCount() >= m_maxChannels || !m_factory)
        return;
    std::unique_ptr<UdpChannel> channel = m_factory(m_main.get(), from);
    if (!channel)
        return;
    UdpChannel* added = m_channels.emplace(key, std::move(channel)).first->second.get();
    added->onDatagram(data);
}

void UdpChannelServer::_sent(int bytes, const jx::net::SocketAddress& to) {
    UdpChannel* channel = find(to);
    if (channel && channel->isActive())
        channel->onDatagramSent(bytes);
}

// An inactive channel is due at once: it is destroyed on the next tick.
int UdpChannelServer::_nextDeadline() const {
    int deadline = jx::core::Timer::NO_DEADLINE;
    for (const auto& entry : m_channels) {
        if (!entry.second->isActive())
            return 0;
        deadline = jx::core::Timer::sooner(deadline, entry.second->nextDeadline());
    }
    return deadline;
}

void UdpChannelServer::_tick() {
    for (const auto& entry : m_channels)
        entry.second->tick();
    // Ended channels go here, after their last callback, never inside it.
    for (auto it = m_channels.begin(); it != m_channels.end();) {
        if (it->second->isActive()) {
            ++it;
        } else {
            it = m_channels.erase(it);
        }
    }
}

}  // namespace tunnel
