#include "tunnel_client/service/UpstreamBindService.h"

#include "jx/core/Assert.h"
#include "jx/core/Number.h"
#include "jx/core/Timer.h"
#include "jx/util/ILogRecorder.h"
#include "jx/util/PeerText.h"
#include "tunnel_client/client/TunnelDataClient.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_client/service/INodeFailures.h"

namespace tunnel {

using jx::core::String;

namespace {

// Error code of an attach the node does not know the tunnel for.
constexpr int32_t kUnknownTunnel = 201;

}  // namespace

UpstreamBindService::UpstreamBindService(jx::net::SocketEventSelector* selector, const LoginInfo& loginInfo,
                                         int64_t targetId, bool fast, ForwardTunnel* downstream,
                                         INodeFailures* failures, jx::util::ILogRecorder* log)
    : m_selector(selector),
      m_loginInfo(loginInfo),
      m_targetId(targetId),
      m_downstream(downstream),
      m_failures(failures),
      m_log(log),
      m_fast(fast) {
    JX_ASSERT(m_selector && m_downstream && m_failures && m_log,
              "kernel/src/tunnel_client/service/UpstreamBindService");
}

UpstreamBindService::~UpstreamBindService() {
    _dropNext();
    unbind();
}

void UpstreamBindService::bind(const jx::net::SocketAddress& node) {
    if (m_client)
        return;
    m_attaching = !m_tunnel.tunnelId.isEmpty();
    if (m_attaching) {
        m_client = std::make_unique<TunnelDataClient>(m_selector, node, m_loginInfo, m_tunnel, m_fast);
    } else {
        m_client = std::make_unique<TunnelDataClient>(m_selector, node, m_loginInfo, m_targetId, m_fast);
    }
    _install(m_client.get());
    m_log->info(String("Bind with ") + maskedAddress(node));
}

bool UpstreamBindService::moveTo(const jx::net::SocketAddress& node) {
    if (!isOpen() || m_next || m_tunnel.tunnelId.isEmpty() || node == m_client->node())
        return false;
    m_next = std::make_unique<TunnelDataClient>(m_selector, node, m_loginInfo, m_tunnel, m_fast);
    _install(m_next.get());
    m_log->info(String("Bind with ") + maskedAddress(node));
    return true;
}

void UpstreamBindService::_install(TunnelDataClient* client) {
    // Each callback names its client: a move's client becomes the bound one once it is open.
    client->onOpened = [this, client](const TunnelInfo& info) {
        if (client == m_next.get()) {
            _onMoved(info);
        } else {
            _onOpened(info);
        }
    };
    client->onError = [this, client](const Error& error) { _onError(client, error); };
    client->onClosed = [this] { m_log->info("Client closed."); };
    client->onSilence = [this, client] {
        m_log->info("Client timeout.");
        m_failures->markFailed(client->node());
    };
}

void UpstreamBindService::unbind() {
    if (!m_client)
        return;
    m_log->info(String("Unbind with ") + maskedAddress(m_client->node()));
    ForwardTunnel* downstream = m_downstream;
    m_client->setDownstream(nullptr);
    if (downstream->upstream() == m_client.get())
        downstream->setUpstream(nullptr);
    m_client.reset();
    if (m_next) {
        // The move's attach goes on; once open, it becomes the upstream as after any bind.
        m_client = std::move(m_next);
        m_attaching = true;
    }
}

void UpstreamBindService::_dropNext() {
    if (!m_next)
        return;
    m_log->info(String("Unbind with ") + maskedAddress(m_next->node()));
    m_next.reset();
}

bool UpstreamBindService::isOpening() const {
    return m_client && m_client->isOpening();
}

bool UpstreamBindService::isOpen() const {
    return m_client && m_client->isOpen();
}

const jx::net::SocketAddress& UpstreamBindService::boundNode() const {
    return m_client ? m_client->node() : jx::net::SocketAddress::any();
}

int UpstreamBindService::nextDeadline() const {
    const ForwardTunnel* downstream = m_downstream;
    if ((downstream->isOpen() && !downstream->isAlive()) || !m_createAt.isAny() ||
        (m_next && !m_next->isOpening()) || (!downstream->isOpen() && m_client && m_client->isOpen()))
        return 0;
    int deadline = m_client ? m_client->nextDeadline() : jx::core::Timer::NO_DEADLINE;
    if (m_next)
        deadline = jx::core::Timer::sooner(deadline, m_next->nextDeadline());
    return deadline;
}

void UpstreamBindService::tick() {
    ForwardTunnel* downstream = m_downstream;
    if (downstream->isOpen() && !downstream->isAlive()) {
        m_log->warn("[Tunnel] Not alive, close.");
        downstream->reset();
        _forgetTunnel();
        // A client still bound belongs to the dead tunnel: opening the downstream again on it would number
        // packets from 0 on a tunnel the node continues. The next bind creates a new tunnel.
        _dropNext();
        unbind();
    }
    if (!m_createAt.isAny()) {
        // Not inside the failed client's own callback: it goes now, and a new tunnel is created at its node.
        const jx::net::SocketAddress node = m_createAt;
        m_createAt = jx::net::SocketAddress();
        if (m_client && !m_client->isOpening() && m_client->node() == node) {
            unbind();
            bind(node);
        }
    }
    if (m_next && !m_next->isOpening())
        _dropNext();  // the move failed: the tunnel stays on the bound node
    if (!downstream->isOpen() && m_client && m_client->isOpen()) {
        if (downstream->open(m_tunnel.tunnelId)) {
            m_log->info("[Tunnel] open.");
        } else {
            m_log->warn("[Tunnel] Failed to open.");
        }
    }
    if (m_client)
        m_client->tick();
    if (m_next)
        m_next->tick();
}

void UpstreamBindService::_onOpened(const TunnelInfo& info) {
    ForwardTunnel* downstream = m_downstream;
    // Everything the node has not acknowledged goes out again before anything new.
    downstream->sendBackups(m_client.get());
    downstream->setUpstream(m_client.get());
    m_client->setDownstream(downstream);
    m_log->info(String(m_attaching ? "Tunnel attached. Switch:" : "Tunnel created. Switch:") +
                maskedAddress(m_client->node()) + ", Tunnel:" + jx::core::Int64::format(m_targetId) + "-" +
                jx::util::peerText(info.tunnelId));
    m_tunnel = info;
}

void UpstreamBindService::_onMoved(const TunnelInfo& info) {
    // Only now does the old node stop carrying the tunnel. The new client is not the one being destroyed:
    // the selector drops the old one's pending deliveries.
    std::unique_ptr<TunnelDataClient> next = std::move(m_next);
    unbind();
    m_client = std::move(next);
    m_attaching = true;
    _onOpened(info);
}

void UpstreamBindService::_onError(TunnelDataClient* client, const Error& error) {
    if (client == m_next.get()) {
        // The bound node still carries the tunnel, so an attach refused elsewhere (even as unknown) leaves
        // it alone. The failed client goes on the next tick.
        m_log->warn(String("Client open failed:") + jx::core::Int32::format(error.code) + "-" +
                    jx::util::peerText(error.message));
        m_failures->markFailed(client->node());
        return;
    }
    // A node that answers 201 works and only lost the tunnel: marked failed, it and its /16 neighbours
    // would rank behind a node that really failed, for 5 minutes.
    const bool unknownTunnel = error.code == kUnknownTunnel;
    if (unknownTunnel) {
        // The node no longer knows the tunnel: a new one is created there, on the next tick.
        m_downstream->reset();
        _forgetTunnel();
        m_createAt = client->node();
    }
    m_log->warn(String("Client open failed:") + jx::core::Int32::format(error.code) + "-" +
                jx::util::peerText(error.message));
    if (!unknownTunnel)
        m_failures->markFailed(client->node());
}

void UpstreamBindService::_forgetTunnel() {
    m_tunnel = TunnelInfo{};
}

}  // namespace tunnel
