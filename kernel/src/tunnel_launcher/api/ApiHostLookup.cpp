#include "tunnel_launcher/api/ApiHostLookup.h"

#include <arpa/inet.h>

#include <utility>

#include "jx/async/IExecutor.h"
#include "jx/async/SocketReactor.h"
#include "jx/core/Assert.h"
#include "jx/core/LockGuard.h"
#include "jx/core/Number.h"
#include "jx/core/Set.h"
#include "jx/core/Thread.h"
#include "jx/core/Timer.h"
#include "jx/util/MaskedAddress.h"
#include "jx/util/PeerText.h"

using jx::core::Array;
using jx::core::String;
using jx::net::IpAddress;

namespace tunnel {

namespace {

constexpr const char* kSource = "kernel/src/tunnel_launcher/api/ApiHostLookup";

// The heads of the race's report lines: operators search logs for them word for word, so they are
// written here once.
constexpr const char* kRaceGroupLine = "[Dns] race group=";
constexpr const char* kRaceFailLine = "[Dns] race fail";
constexpr const char* kResolveLine = "[Dns] resolve ";
constexpr const char* kPingLine = "[Dns] ping ";

// At most three entries of a group are worked on at the same time.
constexpr int kProbeThreads = 3;
constexpr int kRacePollMs = 30;
// Answers reach the reactor within this of being ready.
constexpr int kDeliverPollMs = 15;

using jx::util::TaskPool;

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
                             const String& cipherChain, jx::util::ILogRecorder* log,
                             const String& trustAnchorFile)
    : m_reactor(reactor),
      m_executor(executor),
      m_hostGroups(hostGroups),
      m_probe(apiUrl, cipherChain, trustAnchorFile),
      m_log(log) {}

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
        const String group = kRaceGroupLine + jx::core::Int32::format(i);
        if (!winner.isAny()) {
            _log(group + " winner=" + jx::util::maskedAddress(winner) + " ok");
            return Array<IpAddress>{winner};
        }
        _log(group + " fail");
    }
    _log(kRaceFailLine);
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
    const String skipLine = kResolveLine + maskName(entry) + " skip";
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
    const String head = kResolveLine + maskName(entry) + " " + msText(start);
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
    const String head = kPingLine + jx::util::maskedAddress(address) + " ";
    if (race->stop) {
        _log(head + "skip");
        return;
    }
    const uint32_t start = jx::core::Timer::now();
    const AddressProbe::Result result = m_probe.run(address, race->stop);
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
