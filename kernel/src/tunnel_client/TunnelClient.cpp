#include "tunnel_client/TunnelClient.h"

#include "jx/core/Timer.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForwardManager.h"
#include "tunnel_client/forward/UdpForwardManager.h"
#include "tunnel_client/node/NodeManager.h"
#include "tunnel_client/service/NodeSelectService.h"
#include "tunnel_client/service/TunnelKeepService.h"
#include "tunnel_client/service/TunnelLog.h"
#include "tunnel_client/service/UpstreamBindService.h"

namespace tunnel {

TunnelClient::TunnelClient(jx::util::ILogRecorder* recorder, jx::net::SocketEventSelector* selector,
                           const LoginInfo& loginInfo, int64_t targetId, jx::net::IpAddress clientAddress,
                           const jx::core::String& forwardKeyText, bool fast)
    : m_log(std::make_unique<TunnelLog>(recorder, clientAddress)),
      m_selector(selector),
      m_loginInfo(loginInfo),
      m_targetId(targetId),
      m_clientAddress(clientAddress),
      m_nodeManager(std::make_unique<NodeManager>()),
      m_tunnel(std::make_unique<ForwardTunnel>(selector, clientAddress, forwardKeyText)),
      m_select(std::make_unique<NodeSelectService>(selector, m_nodeManager.get(), m_log.get())),
      m_bind(std::make_unique<UpstreamBindService>(selector, loginInfo, targetId, fast, m_tunnel.get(),
                                                   m_select.get(), m_log.get())),
      m_keep(std::make_unique<TunnelKeepService>(m_bind.get(), m_select.get(), m_tunnel.get(), loginInfo,
                                                 targetId, m_log.get())) {
    m_tunnel->setLog(m_log.get());
}

TunnelClient::~TunnelClient() = default;

bool TunnelClient::addNode(const jx::net::SocketAddress& address, const jx::core::String& type) {
    return m_nodeManager->add(address, type) != nullptr;
}

bool TunnelClient::addTcpForward(int port) {
    return m_tunnel->tcpForwardManager()->add(port) != nullptr;
}

bool TunnelClient::addUdpForward(int port) {
    IUdpForwardManager* udp = m_tunnel->udpForwardManager();
    return udp != nullptr && udp->add(port) != nullptr;
}

void TunnelClient::tick() {
    m_tunnel->tick();
    m_bind->tick();
    m_keep->tick();
    m_select->tick();
}

int TunnelClient::nextDeadline() const {
    int deadline = jx::core::Timer::sooner(m_tunnel->nextDeadline(), m_bind->nextDeadline());
    deadline = jx::core::Timer::sooner(deadline, m_keep->nextDeadline());
    return jx::core::Timer::sooner(deadline, m_select->nextDeadline());
}

void TunnelClient::networkChanged() {
    m_keep->networkChanged();
}

bool TunnelClient::isOpening() const {
    return m_bind->isOpening();
}

bool TunnelClient::isOpen() const {
    return m_bind->isOpen();
}

jx::util::ILogRecorder* TunnelClient::log() {
    return m_log.get();
}

}  // namespace tunnel
