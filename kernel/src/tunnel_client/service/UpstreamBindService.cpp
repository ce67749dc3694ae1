#include "service/UpstreamBindService.h"

#include "client/ITunnelContext.h"
#include "client/TunnelDataClient.h"
#include "forward/ForwardTunnel.h"
#include "jx/core/Assert.h"
#include "jx/core/Number.h"
#include "jx/util/ILogRecorder.h"
#include "jx/util/PeerText.h"
#include "node/Node.h"
#include "service/NodeSelectService.h"

namespace tunnel {

using jx::core::String;

namespace {

// Error code of an attach the node does not know the tunnel for.
constexpr int32_t kUnknownTunnel = 201;

}  // namespace

UpstreamBindService::UpstreamBindService(ITunnelContext* context, bool fast)
    : m_context(context), m_fast(fast) {
    JX_ASSERT(m_context, "kernel/src/tunnel_client/service/UpstreamBindService");
}

UpstreamBindService::~UpstreamBindService() {
    unbind();
}

void UpstreamBindService::bind(const jx::net::SocketAddress& node) {
    if (m_client)
        return;
    m_attaching = !m_tunnel.tunnelId.isEmpty();
    if (m_attaching) {
        m_client = std::make_unique<TunnelDataClient>(m_context->selector(), node, m_context->loginInfo(),
                                                      m_tunnel, m_fast);
    } else {
        m_client = std::make_unique<TunnelDataClient>(m_context->selector(), node, m_context->loginInfo(),
                                                      m_context->targetId(), m_fast);
    }
    m_client->onOpened = [this](const TunnelInfo& info) { _onOpened(info); };
    m_client->onError = [this](const Error& error) { _onError(error); };
    m_client->onClosed = [this] { m_context->log()->info("Client closed."); };
    m_client->onSilence = [this] {
        m_context->log()->info("Client timeout.");
        m_context->nodeSelectService()->markFailed(m_client->node());
    };
    m_context->log()->info(String("Bind with ") + maskedAddress(node));
}

void UpstreamBindService::unbind() {
    if (!m_client)
        return;
    m_context->log()->info(String("Unbind with ") + maskedAddress(m_client->node()));
    ForwardTunnel* downstream = m_context->downstream();
    m_client->setDownstream(nullptr);
    if (downstream->upstream() == m_client.get())
        downstream->setUpstream(nullptr);
    m_client.reset();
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

void UpstreamBindService::tick() {
    ForwardTunnel* downstream = m_context->downstream();
    if (downstream->isOpen() && !downstream->isAlive()) {
        m_context->log()->warn("[Tunnel] Not alive, close.");
        downstream->reset();
        _forgetTunnel();
        // A client still bound belongs to the dead tunnel: opening the downstream again on it would number
        // packets from 0 on a tunnel the node continues. The next bind creates a new tunnel.
        unbind();
    }
    if (!downstream->isOpen() && m_client && m_client->isOpen()) {
        if (downstream->open(m_tunnel.tunnelId)) {
            m_context->log()->info("[Tunnel] open.");
        } else {
            m_context->log()->warn("[Tunnel] Failed to open.");
        }
    }
    if (m_client)
        m_client->tick();
}

void UpstreamBindService::_onOpened(const TunnelInfo& info) {
    ForwardTunnel* downstream = m_context->downstream();
    // Everything the node has not acknowledged goes out again before anything new.
    downstream->sendBackups(m_client.get());
    downstream->setUpstream(m_client.get());
    m_client->setDownstream(downstream);
    m_context->log()->info(String(m_attaching ? "Tunnel attached. Switch:" : "Tunnel created. Switch:") +
                           maskedAddress(m_client->node()) +
                           ", Tunnel:" + jx::core::Int64::format(m_context->targetId()) + "-" +
                           jx::util::peerText(info.tunnelId));
    m_tunnel = info;
}

void UpstreamBindService::_onError(const Error& error) {
    if (error.code == kUnknownTunnel) {
        // The node no longer knows the tunnel: the next bind creates a new one.
        m_context->downstream()->reset();
        _forgetTunnel();
    }
    m_context->log()->warn(String("Client open failed:") + jx::core::Int32::format(error.code) + "-" +
                           jx::util::peerText(error.message));
    m_context->nodeSelectService()->markFailed(m_client->node());
}

void UpstreamBindService::_forgetTunnel() {
    m_tunnel = TunnelInfo{};
}

}  // namespace tunnel
