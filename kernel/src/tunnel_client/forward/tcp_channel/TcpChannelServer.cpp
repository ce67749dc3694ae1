/*
 * Turns accepted sockets into channels through the factory and keeps them until they become
 * invalid. Until a factory is set, every connection is refused. A tick, which arrives as events of
 * 0, first sweeps out invalid channels and then goes on to the accepter.
 */
#include "TcpChannelServer.h"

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
}

void TcpChannelServer::_accepted(Socket* s) {
    if (static_cast<int>(m_channels.size()) >= m_maxChannels || !m_factory)
        return;  // closed by the accepter
    std::unique_ptr<TcpChannel> channel = m_factory(s, selector());
    if (channel)
        m_channels.push_back(std::move(channel));
}

void TcpChannelServer::onEvents(int events) {
    if (events == 0) {
        // Closed channels go here, on a tick, never inside their own callbacks.
        for (size_t i = m_channels.size(); i-- > 0;) {
            if (m_channels[i]->isValid())
                continue;
            // The gap is filled with the last channel, which this downward walk has already
            // checked, so none is skipped. Channel indexes can change here.
            if (i + 1 != m_channels.size())
                m_channels[i] = std::move(m_channels.back());
            m_channels.pop_back();
        }
    }
    TcpSocketAccepter::onEvents(events);
}

}  // namespace jx::net
