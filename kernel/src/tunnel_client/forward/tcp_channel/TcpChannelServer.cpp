#include "tunnel_client/forward/tcp_channel/TcpChannelServer.h"

#include "jx/core/Timer.h"
#include "jx/net/SocketEventSelector.h"

namespace jx::net {

TcpChannelServer::TcpChannelServer(SocketEventSelector* sel, const SocketAddress& listen, int maxChannels)
    : TcpSocketAccepter(sel, listen), m_maxChannels(maxChannels) {
    onAccepted = [this](Socket* s) { _accepted(s); };
}

TcpChannelServer::~TcpChannelServer() {
    closeAll();
}

void TcpChannelServer::closeAll() {
    while (!m_channels.empty())
        m_channels.pop_back();
    m_live = 0;
    m_held = 0;
}

int TcpChannelServer::liveChannelCount() const {
    int live = 0;
    for (const auto& channel : m_channels)
        live += channel->isValid() && !channel->isLingering();
    return live;
}

bool TcpChannelServer::acceptsMore() {
    const int maxHeld = kHeldPerPlace * m_maxChannels;
    if (m_live < m_maxChannels && m_held < maxHeld)
        return true;
    _count();
    return m_live < m_maxChannels && m_held < maxHeld;
}

void TcpChannelServer::_count() {
    m_live = 0;
    m_held = 0;
    for (const auto& channel : m_channels) {
        if (!channel->isValid())
            continue;
        ++m_held;
        m_live += !channel->isLingering();
    }
}

void TcpChannelServer::_accepted(Socket* s) {
    // Closed by the accepter. A channel needs a place on the selector; parked channels hold theirs.
    if (!m_factory || selector()->freePlaces() <= kSparePlaces)
        return;
    std::unique_ptr<TcpChannel> channel = m_factory(s, selector());
    if (!channel)
        return;
    m_channels.push_back(std::move(channel));
    ++m_live;
    ++m_held;
}

int TcpChannelServer::nextDeadline() {
    int deadline = TcpSocketAccepter::nextDeadline();
    for (const auto& channel : m_channels) {
        if (!channel->isValid())
            return 0;
        if (channel->isParked())
            deadline = jx::core::Timer::sooner(deadline, channel->nextDeadline());
    }
    return deadline;
}

void TcpChannelServer::onEvents(int events) {
    if (events == 0) {
        // Parked channels are off the selector: their ticks (which end their lingers) come from here.
        for (const auto& channel : m_channels) {
            if (channel->isParked())
                channel->onEvents(0);
        }
        // Closed channels go here, on a tick, never inside their own callbacks.
        for (size_t i = m_channels.size(); i-- > 0;) {
            if (m_channels[i]->isValid())
                continue;
            if (i + 1 != m_channels.size())
                m_channels[i] = std::move(m_channels.back());
            m_channels.pop_back();
        }
        _count();
    }
    TcpSocketAccepter::onEvents(events);
}

}  // namespace jx::net
