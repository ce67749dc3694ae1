#include "tunnel_launcher/TunnelLauncher.h"

#include <arpa/inet.h>

#include <algorithm>

#include "jx/core/Number.h"
#include "jx/core/Timer.h"
#include "jx/net/IpAddress.h"
#include "jx/net/SocketAddress.h"
#include "jx/tls/TlsContext.h"
#include "jx/util/ILogRecorder.h"
#include "jx/util/MaskedAddress.h"
#include "jx/util/PeerText.h"
#include "tunnel_client/TunnelClient.h"
#include "tunnel_client/node/Node.h"
#include "tunnel_launcher/api/ApiAccess.h"

using jx::core::Any;
using jx::core::Array;
using jx::core::Dictionary;
using jx::core::String;

namespace tunnel {

namespace {

constexpr int kMaxExtraPorts = 999;
constexpr int kMaxPort = 65535;
const char* const kDefaultClientIp = "127.0.0.1";
// The start-up failure names at most this many ports that could not listen; a range may hold 1000.
constexpr int kMaxNamedPorts = 8;
// Whatever the service lists, a device serves this many targets and measures and remembers this many
// nodes per target; the selection measures only a few nodes at a time, so the node figure bounds memory
// and the launcher's own work, not descriptors.
constexpr int kMaxTargets = 64;
constexpr int kMaxNodesPerTarget = 10000;
// Every forward port holds a descriptor, and so does every connection it takes: a list of thousands would
// take the process's whole table. Each port tried counts, listening or not, so that a list repeating one
// port is cut as soon as one of distinct ports, before it costs a line and a bind per entry.
constexpr int kMaxForwardsPerProtocol = 256;

// Text the address parser accepts (its grammar, so "127.1" counts); anything else it would read as
// 0.0.0.0.
bool isIpv4Text(const String& text) {
    in_addr parsed{};
    return inet_aton(text.utf8().c_str(), &parsed) != 0;
}

bool isLoopback(const jx::net::IpAddress& address) {
    return (address.value() >> 24) == 127;
}

// "a:p, b:q" for the first few, then how many more.
String namedPorts(const std::vector<String>& places) {
    String text;
    const int named = std::min(static_cast<int>(places.size()), kMaxNamedPorts);
    for (int i = 0; i < named; ++i)
        text.append(i == 0 ? String() : String(", ")).append(places[static_cast<size_t>(i)]);
    if (static_cast<int>(places.size()) > named)
        text.append(" and " + jx::core::Int32::format(static_cast<int>(places.size()) - named) + " more");
    return text;
}

}  // namespace

TunnelLauncher::TunnelLauncher(jx::util::ILogRecorder* recorder, jx::net::SocketEventSelector* selector,
                               const String& propertiesPath, const ApiSettings& api,
                               const LaunchSettings& launch)
    : TunnelLauncher(recorder, selector, propertiesPath, api, launch,
                     std::make_unique<ApiAccess>(api.apiUrl, api.hostGroups, api.encryptorChain, recorder,
                                                 jx::tls::TlsContext::defaultTrustAnchorFile())) {}

// m_account is handed this object while it is still being constructed; the members the context
// exposes are declared before it and so are already set. _start waits for the body, when m_clients
// exists too.
TunnelLauncher::TunnelLauncher(jx::util::ILogRecorder* recorder, jx::net::SocketEventSelector* selector,
                               const String& propertiesPath, const ApiSettings& api,
                               const LaunchSettings& launch, std::unique_ptr<jx::util::IHttpAccess> access)
    : m_log(recorder),
      m_selector(selector),
      m_properties(propertiesPath, EncryptedProperties::passwordFor(propertiesPath), recorder),
      m_apiSettings(api),
      m_launchSettings(launch),
      m_access(std::move(access)),
      m_account(this) {
    _start();
}

TunnelLauncher::~TunnelLauncher() {
    // A keep-alive call in flight would hold the account service's join for its whole time-out.
    if (m_access)
        m_access->stop();
    for (std::unique_ptr<TunnelClient>& client : m_clients)
        client.reset();
    m_clients.clear();
    m_log->info("[Launcher] All Clients Removed.");
}

void TunnelLauncher::tick() {
    // Without clients the account service is not ticked either, so no keep-alive is driven from
    // here.
    if (m_clients.empty())
        return;
    for (const std::unique_ptr<TunnelClient>& client : m_clients)
        client->tick();
    m_account.tick();
}

int TunnelLauncher::nextDeadline() const {
    if (m_clients.empty())
        return jx::core::Timer::NO_DEADLINE;
    int deadline = m_account.nextDeadline();
    for (const std::unique_ptr<TunnelClient>& client : m_clients)
        deadline = jx::core::Timer::sooner(deadline, client->nextDeadline());
    return deadline;
}

void TunnelLauncher::networkChanged() {
    for (const std::unique_ptr<TunnelClient>& client : m_clients)
        client->networkChanged();
}

LauncherStatus TunnelLauncher::status() const {
    LauncherStatus status;
    status.clientCount = static_cast<int>(m_clients.size());
    for (const std::unique_ptr<TunnelClient>& client : m_clients) {
        if (client->isOpening() && client->isOpen())
            ++status.readyCount;
    }
    return status;
}

void TunnelLauncher::_start() {
    if (!m_account.hasTargetList() && !m_account.update()) {
        m_errorText = m_account.errorText();
        return;
    }
    _createClients();
    if (m_clients.empty()) {
        // Reporting a start while nothing listens would leave the application connecting to nothing.
        m_errorText = "No forward could listen" +
                      (m_failedForwards.empty() ? String() : " on " + namedPorts(m_failedForwards));
        m_log->error("[Launcher] " + m_errorText);
    }
}

void TunnelLauncher::_createClients() {
    int skipped = 0;
    for (const Any& entry : m_account.targetList().items) {
        const auto* target = entry.get<Dictionary<Any>>();
        if (!target)
            continue;
        if (m_clients.size() >= static_cast<size_t>(kMaxTargets)) {
            ++skipped;
            continue;
        }
        std::unique_ptr<TunnelClient> client = _createClient(*target);
        if (client)
            m_clients.push_back(std::move(client));
    }
    if (skipped > 0) {
        m_log->error("[Launcher] Too many targets: " + jx::core::Int32::format(skipped) +
                     " skipped (at most " + jx::core::Int32::format(kMaxTargets) + ")");
    }
}

std::unique_ptr<TunnelClient> TunnelLauncher::_createClient(const Dictionary<Any>& target) {
    const long long id = target["id"].toLongLong();
    const String idText = jx::core::Int64::format(id);
    const String ipText = _clientIp(target["client_ip"].toString(), idText);

    const LoginInfo login{m_account.targetList().clientToken, m_launchSettings.clientVersion};
    auto client = std::make_unique<TunnelClient>(m_log, m_selector, login, id, jx::net::IpAddress(ipText),
                                                 m_launchSettings.forwardKey, m_launchSettings.fastTick);
    _addNodes(client.get(), id, target["nodes"]);
    if (_addForwards(client.get(), ipText, idText, target["forwards"]) == 0) {
        // A tunnel that serves no port is not a started target: the start must not count it.
        m_log->error("[Launcher] Target #" + idText + " not started: no forward is listening");
        return nullptr;
    }
    m_log->info("[Launcher] Client-" + jx::core::Int32::format(static_cast<int>(m_clients.size())) +
                " has been inited for Target #" + idText + " (ClientIP: " + ipText +
                ", FastTick:" + jx::core::Bool::format(m_launchSettings.fastTick) + ")");
    return client;
}

String TunnelLauncher::_clientIp(const String& given, const String& idText) {
    if (given.isEmpty())
        return kDefaultClientIp;
    if (!isIpv4Text(given)) {
        // Read as 0.0.0.0 it would open the forwards on every interface of the device.
        m_log->error("[Launcher] Client IP is not valid: '" + jx::util::peerText(given) + "' for Target #" +
                     idText + ", using " + kDefaultClientIp);
        return kDefaultClientIp;
    }
    if (!isLoopback(jx::net::IpAddress(given))) {
        // The forwards check nobody's right to connect: anywhere but loopback they would serve the
        // protected target to the whole network.
        m_log->error("[Launcher] Client IP is not a loopback address: '" + jx::util::peerText(given) +
                     "' for Target #" + idText + ", using " + kDefaultClientIp);
        return kDefaultClientIp;
    }
    return given;
}

void TunnelLauncher::_addNodes(TunnelClient* client, long long targetId, const Any& nodes) {
    const auto* list = nodes.get<Array<Any>>();
    if (!list)
        return;
    int added = 0;
    int skipped = 0;
    for (const Any& entry : *list) {
        const auto* node = entry.get<Dictionary<Any>>();
        if (!node)
            continue;
        if (added >= kMaxNodesPerTarget) {
            ++skipped;
            continue;
        }
        const String ipText = (*node)["ip"].toString();
        const jx::net::SocketAddress address(jx::net::IpAddress(ipText),
                                             static_cast<uint16_t>((*node)["port"].toInt()));
        const String type = (*node)["type"].toString();
        const String masked = jx::util::maskedAddress(address);
        // 0.0.0.0 reaches whatever listens on this device, which would be handed the client token.
        const bool usable = isIpv4Text(ipText) && !address.address().isAny();
        if (usable && client->addNode(address, type)) {
            ++added;
            m_log->info("[Launcher] Node " + masked + " added on type " + jx::util::peerText(type));
        } else {
            m_log->error("[Launcher] Failed to add node " + masked);
        }
    }
    if (skipped > 0) {
        m_log->error("[Launcher] Too many nodes for Target #" + jx::core::Int64::format(targetId) + ": " +
                     jx::core::Int32::format(skipped) + " skipped (at most " +
                     jx::core::Int32::format(kMaxNodesPerTarget) + ")");
    }
}

int TunnelLauncher::_addForwards(TunnelClient* client, const String& ipText, const String& idText,
                                 const Any& forwards) {
    const auto* list = forwards.get<Array<Any>>();
    if (!list)
        return 0;
    int listening = 0;
    // Ports tried and skipped of each protocol; other protocols are refused per port and take no place.
    struct Cap {
        const char* name;
        int tried;
        long long skipped;
    };
    Cap tcp{"TCP", 0, 0};
    Cap udp{"UDP", 0, 0};
    for (const Any& entry : *list) {
        const auto* forward = entry.get<Dictionary<Any>>();
        if (!forward)
            continue;
        const String protocol = (*forward)["protocol"].toString().toLower();
        const int port = (*forward)["port"].toInt();
        const int range = (*forward)["range"].toInt();
        if (range < 0)
            continue;
        const int ports = std::min(range, kMaxExtraPorts) + 1;
        Cap* cap = protocol == "tcp" ? &tcp : protocol == "udp" ? &udp : nullptr;
        for (int k = 0; k < ports; ++k) {
            if (cap && cap->tried >= kMaxForwardsPerProtocol) {
                cap->skipped += ports - k;
                break;
            }
            if (cap)
                ++cap->tried;
            // In 64 bits: a port near INT_MAX must not wrap to a negative one.
            const int p = static_cast<int>(std::min<long long>(static_cast<long long>(port) + k, kMaxPort));
            listening += _addForwardPort(client, protocol, ipText, p) ? 1 : 0;
        }
    }
    for (const Cap* cap : {&tcp, &udp}) {
        if (cap->skipped > 0) {
            m_log->error(String("[Launcher] Too many ") + cap->name + " forwards for Target #" + idText +
                         ": " + jx::core::Int64::format(cap->skipped) + " skipped (at most " +
                         jx::core::Int32::format(kMaxForwardsPerProtocol) + ")");
        }
    }
    return listening;
}

bool TunnelLauncher::_addForwardPort(TunnelClient* client, const String& protocol, const String& ipText,
                                     int port) {
    const String where = ipText + ":" + jx::core::Int32::format(port);
    if (protocol != "tcp" && protocol != "udp") {
        m_log->error("[Launcher] Protocol is not supported: '" + jx::util::peerText(protocol) + "' on " +
                     where);
        return false;
    }
    const bool tcp = protocol == "tcp";
    if (tcp ? client->addTcpForward(port) : client->addUdpForward(port)) {
        m_log->info(String(tcp ? "[Launcher] TCP" : "[Launcher] UDP") + " forward added on " + where);
        return true;
    }
    m_log->error("[Launcher] Failed to add forward on " + where);
    m_failedForwards.push_back(where + "/" + protocol);
    return false;
}

// Blocks through login, fetch and client creation. The result is not null even when start-up
// failed; hasClients() and errorText() tell the difference.
std::unique_ptr<ILauncher> createTunnelLauncher(const LauncherArgs& args) {
    return std::make_unique<TunnelLauncher>(args.recorder, args.selector, args.propertiesPath, args.api,
                                            args.launch);
}

}  // namespace tunnel
