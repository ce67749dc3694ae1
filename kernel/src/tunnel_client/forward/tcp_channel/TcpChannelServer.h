#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "TcpChannel.h"
#include "jx/net/TcpSocketAccepter.h"

namespace jx::net {

// Listening socket of one forwarded TCP port. Turns accepted sockets into channels through the factory,
// owns them, and destroys closed ones on the next selector tick (never inside their own callbacks).
// At most maxChannels channels live at once; connections beyond that are closed at once.
// The selector is borrowed. Selector thread only.
class TcpChannelServer : public TcpSocketAccepter {
  public:
    // Makes a channel of the accepted socket (taking its descriptor), or null to refuse it.
    using Factory = std::function<std::unique_ptr<TcpChannel>(Socket* accepted, SocketEventSelector* sel)>;

    TcpChannelServer(SocketEventSelector* sel, const SocketAddress& listen, int maxChannels);
    ~TcpChannelServer() override;

    void setFactory(Factory factory) { m_factory = std::move(factory); }
    // Destroys every channel, last first, without callbacks.
    void closeAll();

    int channelCount() const { return static_cast<int>(m_channels.size()); }
    TcpChannel* channelAt(int index) const { return m_channels.at(static_cast<size_t>(index)).get(); }
    int maxChannels() const { return m_maxChannels; }

    void onEvents(int events) override;

  private:
    void _accepted(Socket* s);

    Factory m_factory;
    std::vector<std::unique_ptr<TcpChannel>> m_channels;
    int m_maxChannels;
};

}  // namespace jx::net
