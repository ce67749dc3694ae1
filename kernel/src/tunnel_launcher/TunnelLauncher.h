#pragma once

#include <memory>
#include <vector>

#include "jx/core/Any.h"
#include "jx/core/Dictionary.h"
#include "jx/core/String.h"
#include "jx/util/IHttpAccess.h"
#include "tunnel_launcher/service/AccountService.h"
#include "tunnel_launcher/service/ILauncherContext.h"
#include "tunnel_wrapper/EncryptedProperties.h"
#include "tunnel_wrapper/LauncherSeam.h"

namespace tunnel {

class TunnelClient;

// Turns the service's answer into running tunnel clients: the constructor opens the properties, builds
// the API access, lets the account service log in and fetch the targets, and creates one tunnel client
// per target with its nodes and local forwards, at most 64 targets, 10,000 nodes per target and 256
// forward ports of each protocol per target (what is beyond is logged and skipped). A target none of whose
// forwards listens is not started (no client); without any started target the launcher has no clients and its
// error text names the ports that failed. Forwards listen on loopback only. The wrapper then ticks it after
// every selector cycle.
//
// Target entry:  {"id": n, "client_ip": "a.b.c.d", "nodes": [...], "forwards": [...]}
// Node:          {"ip": "a.b.c.d", "port": n, "type": "standard" | "bandwidth" | "defence"}
// Forward:       {"protocol": "tcp" | "udp", "port": n, "range": k}   ports n .. n + min(k, 999)
//
// Owns the properties, the API access, the account service and the clients; the recorder and the
// selector are borrowed and outlive it. Created, ticked and destroyed on the wrapper's worker thread.
class TunnelLauncher : public ILauncher, public ILauncherContext {
  public:
    TunnelLauncher(jx::util::ILogRecorder* recorder, jx::net::SocketEventSelector* selector,
                   const jx::core::String& propertiesPath, const ApiSettings& api,
                   const LaunchSettings& launch);
    // As above, with the service's API reached through the given access instead of the chain the API
    // settings describe.
    TunnelLauncher(jx::util::ILogRecorder* recorder, jx::net::SocketEventSelector* selector,
                   const jx::core::String& propertiesPath, const ApiSettings& api,
                   const LaunchSettings& launch, std::unique_ptr<jx::util::IHttpAccess> access);
    // Stops the API access (a keep-alive call in flight ends at once), removes every client, logs
    // "[Launcher] All Clients Removed.", then waits for the keep-alive thread.
    ~TunnelLauncher() override;
    TunnelLauncher(const TunnelLauncher&) = delete;
    TunnelLauncher& operator=(const TunnelLauncher&) = delete;

    bool hasClients() const override { return !m_clients.empty(); }
    // Ticks every client, then the account service's keep-alive.
    void tick() override;
    int nextDeadline() const override;
    // Every client: a wait between failed node selections ends.
    void networkChanged() override;
    // A client is ready when its tunnel connection exists and its tunnel is open.
    LauncherStatus status() const override;
    jx::core::String errorText() const override { return m_errorText; }

    // In creation order, one per target object of the list.
    const std::vector<std::unique_ptr<TunnelClient>>& clients() const { return m_clients; }

    jx::util::ILogRecorder* logRecorder() override { return m_log; }
    jx::net::SocketEventSelector* selector() override { return m_selector; }
    jx::util::IHttpAccess* httpAccess() override { return m_access.get(); }
    EncryptedProperties* properties() override { return &m_properties; }
    const ApiSettings& apiSettings() const override { return m_apiSettings; }
    const LaunchSettings& launchSettings() const override { return m_launchSettings; }

  private:
    void _start();
    void _createClients();
    std::unique_ptr<TunnelClient> _createClient(const jx::core::Dictionary<jx::core::Any>& target);
    void _addNodes(TunnelClient* client, long long targetId, const jx::core::Any& nodes);
    // "127.0.0.1" for an empty text; the given address when it is a valid loopback one; otherwise
    // "127.0.0.1" with an error line.
    jx::core::String _clientIp(const jx::core::String& given, const jx::core::String& idText);
    // The number of ports now listening.
    int _addForwards(TunnelClient* client, const jx::core::String& ipText, const jx::core::String& idText,
                     const jx::core::Any& forwards);
    bool _addForwardPort(TunnelClient* client, const jx::core::String& protocol,
                         const jx::core::String& ipText, int port);

    jx::util::ILogRecorder* m_log;             // not owned
    jx::net::SocketEventSelector* m_selector;  // not owned
    EncryptedProperties m_properties;
    ApiSettings m_apiSettings;
    LaunchSettings m_launchSettings;
    std::unique_ptr<jx::util::IHttpAccess> m_access;
    jx::core::String m_errorText;
    // Declared after the access it calls through, so it (and its keep-alive thread) goes first.
    AccountService m_account;
    std::vector<std::unique_ptr<TunnelClient>> m_clients;
    // "ip:port/protocol" of every forward that could not listen, for the start-up failure's text.
    std::vector<jx::core::String> m_failedForwards;
};

// The build's own launcher, as the wrapper's launcher seam creates it: the SDK installs this factory.
std::unique_ptr<ILauncher> createTunnelLauncher(const LauncherArgs& args);

}  // namespace tunnel
