#include "tunnel_client/forward/ForwardTunnel.h"

#include "jx/core/Timer.h"
#include "jx/util/ILogRecorder.h"
#include "tunnel_client/forward/TcpForwardManager.h"
#include "tunnel_client/forward/UdpForwardManager.h"

namespace tunnel {

using jx::core::Timer;

ForwardTunnel::ForwardTunnel(jx::net::SocketEventSelector* selector, jx::net::IpAddress clientAddress,
                             const jx::core::String& keyText)
    : m_core(keyText),
      m_tcp(std::make_unique<TcpForwardManager>(selector, &m_core, clientAddress)),
      m_udp(std::make_unique<UdpForwardManager>(selector, &m_core, clientAddress)) {
    m_core.setReport(this);
}

ForwardTunnel::~ForwardTunnel() {
    // Every application hears of the end at once; the forwards then close what is left as they go.
    m_core.reset();
    m_udp.reset();
    m_tcp.reset();
}

bool ForwardTunnel::open(const jx::core::String& tunnelId) {
    return m_core.open(tunnelId, Timer::now());
}

void ForwardTunnel::reset() {
    // The core forgets its channels before their sockets close: no close reaches the node.
    m_core.reset();
    m_tcp->closeAll();
    if (m_udp)
        m_udp->closeAll();
}

bool ForwardTunnel::receive(const jx::core::Binary& packet) {
    return m_core.receive(packet, Timer::now());
}

void ForwardTunnel::sendBackups(IUpstream* upstream) {
    m_core.sendBackups(upstream, Timer::now());
}

void ForwardTunnel::setUpstream(IUpstream* upstream) {
    m_core.setUpstream(upstream, Timer::now());
}

void ForwardTunnel::tick() {
    m_core.tick(Timer::now());
}

int ForwardTunnel::nextDeadline() const {
    return m_core.msUntilNextTick(Timer::now());
}

bool ForwardTunnel::isStalled() const {
    return m_core.isStalled(Timer::now());
}

void ForwardTunnel::setUdpForwardManager(std::unique_ptr<IUdpForwardManager> manager) {
    m_udp = std::move(manager);
}

void ForwardTunnel::warn(const jx::core::String& line) {
    if (m_log)
        m_log->warn(line);
}

}  // namespace tunnel
