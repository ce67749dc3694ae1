#include "ApiHostLookup.h"

#include <arpa/inet.h>

#include <utility>

#include "ApiClient.h"
#include "EncryptedHttpClient.h"
#include "HttpRecords.h"
#include "jx/async/IExecutor.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/StaticNameLookup.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Assert.h"
#include "jx/core/LockGuard.h"
#include "jx/core/Number.h"
#include "jx/core/Set.h"
#include "jx/core/Thread.h"
#include "jx/core/Timer.h"
#include "jx/net/SocketAddress.h"
#include "jx/util/PeerText.h"
#include "jx/web/DirectHttpClient.h"

using jx::core::Array;
using jx::core::String;
using jx::net::IpAddress;

namespace tunnel {

namespace {

constexpr const char* kSource = "kernel/src/tunnel_launcher/api/ApiHostLookup";

// At most three entries of a group are worked on at the same time.
constexpr int kProbeThreads = 3;
constexpr int kRacePollMs = 30;
// Answers reach the reactor within this of being ready.
constexpr int kDeliverPollMs = 15;
// Reactor cycles of the probes are this short so that a stop flag is noticed quickly.
constexpr int kCycleMs = 10;
constexpr int kConnectTimeoutMs = 2000;
// How long a stopped or closed probe connection may take to go.
constexpr int kGraceMs = 200;
constexpr int kShutdownMs = 10000;
constexpr int kProbeBodyLimit = 10485760;
constexpr int kNoKeepAlive = -1;
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;

using jx::util::TaskPool;

// 10.20.30.40 is written 10.*.*.40, so that logs do not give the service's front addresses away.
String maskAddress(const IpAddress& address) {
    const uint32_t value = address.value();
    return jx::core::Int32::format(static_cast<int32_t>(value >> 24)) + "." + "*.*." +
           jx::core::Int32::format(static_cast<int32_t>(value & 0xFF));
}

String maskName(const String& name) {
    String masked("'");
    if (!name.isEmpty())
        masked += name[0];
    return masked + "'";
}

String msText(uint32_t start) {
    return jx::core::Int32::format(static_cast<int32_t>(jx::core::Timer::now() - start)) + "ms ";
}

// Dotted-quad decimal only: a host name made of digits is still a name.
bool isAddressText(const String& entry) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, entry.utf8().c_str(), &parsed) == 1;
}

// A deadline that a negative time-out leaves open.
class Deadline {
  public:
    explicit Deadline(int timeoutMs) : m_none(timeoutMs < 0), m_timer(timeoutMs) {}
    bool expired() const { return !m_none && m_timer.expired(); }

  private:
    bool m_none;
    jx::core::Timer m_timer;
};

// Runs reactor cycles until done() holds or ms have passed.
template <typename Done>
void runFor(jx::async::SocketReactor& reactor, int ms, Done done) {
    const jx::core::Timer limit(ms);
    while (!done() && !limit.expired())
        reactor.runOnce(kCycleMs);
}

// The synchronous front a probe calls the API through: hands one request to the HTTP client and pumps
// the private reactor on the probe's thread until the answer is in, the time-out has passed or the
// race's stop flag is seen. The reactor, the HTTP client and the stop flag are borrowed (the flag is
// written by other race threads). One probe thread.
class ProbePump : public jx::util::IHttpAccess {
  public:
    ProbePump(jx::async::SocketReactor* reactor, jx::web::DirectHttpClient* http,
              const std::atomic<bool>* stop)
        : m_reactor(reactor), m_http(http), m_stop(stop) {}

    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                 int timeoutMs) override;

    int lastStatus() const { return m_lastStatus; }
    const String& lastReason() const { return m_lastReason; }
    bool aborted() const { return m_aborted; }
    bool timedOut() const { return m_timedOut; }

  private:
    bool _stopped() const { return m_stop != nullptr && m_stop->load(); }

    jx::async::SocketReactor* m_reactor;  // not owned
    jx::web::DirectHttpClient* m_http;    // not owned
    const std::atomic<bool>* m_stop;      // not owned; may be null
    int m_lastStatus = -1;
    String m_lastReason;
    bool m_aborted = false;
    bool m_timedOut = false;
};

bool ProbePump::request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                        int timeoutMs) {
    if (m_reactor == nullptr || m_http == nullptr)
        return false;
    if (_stopped()) {
        m_aborted = true;
        return false;
    }
    // Shared with the callback: a stopped probe may stop waiting before the answer is delivered.
    struct Exchange {
        bool done = false;
        jx::web::Http::Response answer;
    };
    auto exchange = std::make_shared<Exchange>();
    m_http->request(
        targetHost(request), https, toWebRequest(request),
        [exchange](jx::web::Http::Response& answer) {
            exchange->answer = answer;
            exchange->done = true;
        },
        timeoutMs);

    const Deadline deadline(timeoutMs);
    bool cancelled = false;
    int graceLeft = kGraceMs;
    while (!exchange->done) {
        if (!cancelled) {
            if (deadline.expired()) {
                m_timedOut = true;
                cancelled = true;
                m_http->cancel();
            } else if (_stopped()) {
                m_aborted = true;
                cancelled = true;
                m_http->cancel();
            }
        } else if (m_aborted) {
            if (graceLeft <= 0)
                break;
            graceLeft -= kCycleMs;
        }
        m_reactor->runOnce(kCycleMs);
    }
    runFor(*m_reactor, m_aborted ? kGraceMs : kShutdownMs, [this] { return m_http->idle(); });

    const jx::web::Http::Response& answer = exchange->answer;
    m_lastStatus = answer.status;
    m_lastReason = answer.reason;
    if (response)
        copyWebResponse(answer, *response);
    return answer.status >= 0;
}

enum class ConnectOutcome { Connected, Failed, Stopped };

// Whether the address takes a TCP connection at all, before an HTTP call is spent on it. The
// connection is reset at once.
ConnectOutcome probeConnect(jx::async::SocketReactor& reactor, const jx::net::SocketAddress& address,
                            const std::atomic<bool>& stop) {
    auto done = std::make_shared<bool>(false);
    auto connected = std::make_shared<bool>(false);
    jx::async::TcpSocket socket(&reactor);
    socket.connect(
        address,
        [done, connected](bool ok) {
            *connected = ok;
            *done = true;
        },
        kConnectTimeoutMs);

    bool stopSeen = false;
    jx::core::Timer grace(kGraceMs);
    while (!*done) {
        if (!stopSeen && stop.load()) {
            stopSeen = true;
            socket.disconnect([] {});
            grace.reset();
        }
        if (stopSeen && grace.expired())
            break;
        reactor.runOnce(kCycleMs);
    }

    if (socket.isValid() || !socket.idle())
        socket.disconnect([] {});
    runFor(reactor, kGraceMs, [&] { return socket.idle() && reactor.idle(); });
    if (stopSeen)
        return ConnectOutcome::Stopped;
    return *connected ? ConnectOutcome::Connected : ConnectOutcome::Failed;
}

ApiHostLookup::ProbeResult failed(const char* error) {
    ApiHostLookup::ProbeResult result;
    result.error = error;
    return result;
}

ApiHostLookup::ProbeResult skipped() {
    ApiHostLookup::ProbeResult result;
    result.skipped = true;
    return result;
}

// The API client's error text on one line.
String oneLine(String text) {
    text.replace(U'\r', U' ');
    text.replace(U'\n', U' ');
    text.trim();
    return text.isEmpty() ? String("error") : text;
}

}  // namespace

// One group's race, shared by the polling thread and the probe tasks.
struct ApiHostLookup::GroupRace {
    std::atomic<bool> stop{false};  // set by the first success, read by every probe
    jx::core::CriticalSection lock;
    jx::core::Set<IpAddress> probed;  // guarded by lock
    IpAddress winner;                 // polling thread only (set by follow-ups)

    // True the first time the address is seen in the group.
    bool claim(const IpAddress& address) {
        jx::core::LockGuard guard(lock);
        return probed.add(address);
    }
};

ApiHostLookup::ApiHostLookup(jx::async::SocketReactor* reactor, jx::async::IExecutor* executor,
                             const Array<Array<String>>& hostGroups, const jx::net::URL& apiUrl,
                             const String& cipherSpec, jx::util::ILogRecorder* log,
                             const String& trustAnchorFile)
    : m_reactor(reactor),
      m_executor(executor),
      m_hostGroups(hostGroups),
      m_url(apiUrl),
      m_cipherSpec(cipherSpec),
      m_log(log),
      m_trustAnchorFile(trustAnchorFile) {}

ApiHostLookup::~ApiHostLookup() {
    if (m_pollId != 0 && m_reactor != nullptr)
        m_reactor->cancelDelay(m_pollId);
    m_pollId = 0;
    // A race or a posted answer still refers to this object.
    if (m_inflight != 0)
        jx::core::raiseAssert("m_inflight == 0", kSource, 70);
}

void ApiHostLookup::lookup(const String& host, const Callback& callback) {
    if (!callback || m_reactor == nullptr)
        return;
    if (host.isEmpty() || m_executor == nullptr) {
        _postDeliver(callback, Array<IpAddress>());
        return;
    }
    ++m_inflight;
    m_executor->post([this, callback] {
        DoneItem item{_race(), callback};
        jx::core::LockGuard guard(m_lock);
        m_done.append(std::move(item));
    });
    if (m_pollId == 0)
        _armPoll();
}

void ApiHostLookup::_log(const String& line) const {
    if (m_log != nullptr)
        m_log->info(line);
}

Array<IpAddress> ApiHostLookup::_race() {
    for (int i = 0; i < m_hostGroups.count(); ++i) {
        if (m_stopping)
            return Array<IpAddress>();
        const IpAddress winner = _raceGroup(m_hostGroups[i]);
        const String group = "[Dns] race group=" + jx::core::Int32::format(i);
        if (!winner.isAny()) {
            _log(group + " winner=" + maskAddress(winner) + " ok");
            return Array<IpAddress>{winner};
        }
        _log(group + " fail");
    }
    _log("[Dns] race fail");
    return Array<IpAddress>();
}

IpAddress ApiHostLookup::_raceGroup(const Array<String>& group) {
    auto race = std::make_shared<GroupRace>();
    TaskPool pool(kProbeThreads);
    for (const String& entry : group) {
        if (entry.isEmpty())
            continue;
        pool.post([this, race, entry](TaskPool::FollowUp& followUp) { _probeEntry(race, entry, followUp); });
    }
    while (pool.pending() > 0) {
        pool.poll();
        if (!race->winner.isAny() || m_stopping) {
            race->stop = true;
            break;
        }
        jx::core::Thread::sleep(kRacePollMs);
    }
    // The remaining probes see the stop flag and end quickly.
    while (pool.pending() > 0) {
        pool.poll();
        jx::core::Thread::sleep(kRacePollMs);
    }
    return race->winner;
}

void ApiHostLookup::_probeEntry(const std::shared_ptr<GroupRace>& race, const String& entry,
                                TaskPool::FollowUp& followUp) {
    if (isAddressText(entry)) {
        const IpAddress address(entry);
        if (!address.isAny() && race->claim(address))
            _pingOne(race, address, followUp);
        return;
    }
    const String skipLine = "[Dns] resolve " + maskName(entry) + " skip";
    if (race->stop) {
        _log(skipLine);
        return;
    }
    const uint32_t start = jx::core::Timer::now();
    const Array<IpAddress> addresses = IpAddress::resolve(entry);
    if (race->stop) {
        _log(skipLine);
        return;
    }
    const String head = "[Dns] resolve " + maskName(entry) + " " + msText(start);
    if (addresses.isEmpty())
        _log(head + "fail");
    else
        _log(head + "ok addrs=" + jx::core::Int32::format(addresses.count()));
    for (const IpAddress& address : addresses) {
        if (!address.isAny() && race->claim(address))
            _pingOne(race, address, followUp);
    }
}

void ApiHostLookup::_pingOne(const std::shared_ptr<GroupRace>& race, const IpAddress& address,
                             TaskPool::FollowUp& followUp) {
    const String head = "[Dns] ping " + maskAddress(address) + " ";
    if (race->stop) {
        _log(head + "skip");
        return;
    }
    const uint32_t start = jx::core::Timer::now();
    const ProbeResult result = _probeAddress(address, race->stop);
    if (result.skipped)
        _log(head + "skip");
    else if (result.ok)
        _log(head + msText(start) + "ok");
    else
        _log(head + msText(start) + "fail " + jx::util::peerText(result.error));
    if (!result.ok)
        return;
    race->stop = true;
    // Runs on the polling thread at its next poll(): the first success collected wins.
    followUp = [race, address] {
        if (race->winner.isAny())
            race->winner = address;
    };
}

ApiHostLookup::ProbeResult ApiHostLookup::_probeAddress(const IpAddress& address,
                                                        const std::atomic<bool>& stop) const {
    if (address.isAny())
        return failed("error");
    if (stop)
        return skipped();
    const String& hostField = m_url.host();
    const String host = hostField.beforeFirst(U':');
    if (host.isEmpty())
        return failed("error");

    jx::async::SocketReactor reactor(kCycleMs);
    int port = hostField.afterFirst(U':').toInt();
    if (port <= 0)
        port = m_url.scheme().toLower() == "https" ? kHttpsPort : kHttpPort;
    if (stop)
        return skipped();

    const jx::net::SocketAddress to(address, static_cast<uint16_t>(port));
    switch (probeConnect(reactor, to, stop)) {
        case ConnectOutcome::Stopped:
            return skipped();
        case ConnectOutcome::Failed:
            return failed("connect");
        case ConnectOutcome::Connected:
            break;
    }

    // The API's own ping, through this very address whatever the host name resolves to elsewhere.
    jx::async::StaticNameLookup names(&reactor);
    names.set(host, Array<IpAddress>{address});
    jx::web::DirectHttpClient http(&reactor, &names, kNoKeepAlive, kProbeBodyLimit, m_trustAnchorFile);
    ProbePump pump(&reactor, &http, &stop);
    int pingMs = -1;
    String apiError;
    {
        EncryptedHttpClient encrypted(&pump, m_cipherSpec);
        ApiClient api(&encrypted, m_url, String());
        pingMs = api.ping();
        apiError = api.errorText();
    }

    const int shutdownMs = pump.aborted() ? kGraceMs : kShutdownMs;
    const jx::core::Timer shutdown(shutdownMs);
    if (!http.idle())
        http.cancel();
    while (!http.idle() && !shutdown.expired())
        reactor.runOnce(kCycleMs);
    while (!reactor.idle() && !shutdown.expired())
        reactor.runOnce(kCycleMs);

    ProbeResult result;
    if (pingMs >= 0) {
        result.ok = true;
        return result;
    }
    if (pump.aborted() || stop)
        return skipped();
    if (pump.timedOut())
        return failed("timeout");
    if (pump.lastStatus() >= 400) {
        result.error = "http " + jx::core::Int32::format(pump.lastStatus());
        return result;
    }
    if (pump.lastStatus() < 0)
        return failed("connect");
    result.error = oneLine(apiError);
    return result;
}

void ApiHostLookup::_armPoll() {
    m_pollId = m_reactor->delay(
        [this](bool fired) {
            if (!fired)
                return;
            m_pollId = 0;
            _drain();
            if (m_inflight > 0 && m_pollId == 0)
                _armPoll();
        },
        kDeliverPollMs);
}

void ApiHostLookup::_drain() {
    for (;;) {
        DoneItem item;
        {
            jx::core::LockGuard guard(m_lock);
            if (m_done.isEmpty())
                return;
            item = std::move(m_done[0]);
            m_done.removeAt(0);
        }
        m_lastAnswerEmpty = item.addresses.isEmpty();
        item.callback(item.addresses);
        _answered();
    }
}

void ApiHostLookup::_postDeliver(const Callback& callback, const Array<IpAddress>& addresses) {
    ++m_inflight;
    m_reactor->post([this, callback, addresses] {
        m_lastAnswerEmpty = addresses.isEmpty();
        callback(addresses);
        _answered();
    });
}

// One lookup fewer in flight; the poll stops with the last one.
void ApiHostLookup::_answered() {
    if (m_inflight <= 0)
        jx::core::raiseAssert("m_inflight > 0", kSource, 151);
    if (--m_inflight == 0 && m_pollId != 0) {
        m_reactor->cancelDelay(m_pollId);
        m_pollId = 0;
    }
}

}  // namespace tunnel
