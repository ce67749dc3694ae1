#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "jx/net/TcpSocketAccepter.h"
#include "tunnel_client/forward/tcp_channel/TcpChannel.h"

namespace jx::net {

// Listening socket of one forwarded TCP port. Turns accepted sockets into channels through the factory,
// owns them, and destroys closed ones on the next selector tick (never inside their own callbacks).
// At most maxChannels live channels at once: a closed channel, or one that only lingers for the last
// bytes of a stream that has ended, gives its place back at once. While every place is taken the server
// stops accepting, and new connections wait in the listen backlog until a place frees. A full selector
// (kSparePlaces) refuses new connections instead.
// The selector is borrowed. Selector thread only.
class TcpChannelServer : public TcpSocketAccepter {
  public:
    // Lingering channels still hold a descriptor each (and, in a forward, a channel id): a burst of
    // short connections may leave this many per place before accepting waits for them too.
    static constexpr int kHeldPerPlace = 32;
    // Places on the selector a channel never takes, for what else runs there (the tunnels' connections
    // to their nodes): with several forwards and a high descriptor limit, channels could fill the
    // selector. A connection accepted when no other place is free is refused: closed at once.
    static constexpr int kSparePlaces = 256;

    // Makes a channel of the accepted socket (taking its descriptor), or null to refuse it.
    using Factory = std::function<std::unique_ptr<TcpChannel>(Socket* accepted, SocketEventSelector* sel)>;

    TcpChannelServer(SocketEventSelector* sel, const SocketAddress& listen, int maxChannels);
    ~TcpChannelServer() override;

    void setFactory(Factory factory) { m_factory = std::move(factory); }
    // Destroys every channel, last first, without callbacks.
    void closeAll();

    // Every channel still owned, closed ones waiting for the tick included.
    int channelCount() const { return static_cast<int>(m_channels.size()); }
    TcpChannel* channelAt(int index) const { return m_channels.at(static_cast<size_t>(index)).get(); }
    int maxChannels() const { return m_maxChannels; }
    // Channels that hold a place: open, and not lingering.
    int liveChannelCount() const;

    void onEvents(int events) override;
    // The accepter's, the parked channels' (their ticks come from here), or 0 while a closed channel
    // waits to be destroyed.
    int nextDeadline() override;

  protected:
    bool acceptsMore() override;

  private:
    void _accepted(Socket* s);
    void _count();

    Factory m_factory;
    std::vector<std::unique_ptr<TcpChannel>> m_channels;
    int m_maxChannels;
    // Upper bounds of the live channels and of those holding a descriptor, exact after _count() and
    // raised by every accept: counting walks every channel, so it is done only when a bound is reached.
    int m_live = 0;
    int m_held = 0;
};

}  // namespace jx::net
