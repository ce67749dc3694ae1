#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "jx/async/INameLookup.h"
#include "jx/core/Array.h"
#include "jx/core/CriticalSection.h"
#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "jx/net/URL.h"
#include "jx/util/ILogRecorder.h"
#include "jx/util/TaskPool.h"
#include "tunnel_launcher/api/AddressProbe.h"

namespace jx::async {
class IExecutor;
class SocketReactor;
}  // namespace jx::async

namespace tunnel {

// Name lookup for the API's HTTP client that answers every host name with the one address that first
// proved able to serve the API. Host groups are raced one at a time: inside a group every entry (a host
// name or an IPv4 address text) is resolved and every address probed at once (AddressProbe: a connection,
// then the API's "ping" through it); the first successful ping wins the group.
//
// Races run on the executor's thread, their probes on a task pool of three threads per group, each probe
// on a private reactor. Answers come back to the reactor thread through a 15 ms poll timer. lookup(), the
// callbacks and everything else but the race run on the reactor thread.
//
// The reactor and the executor are borrowed and outlive the lookup; so is the log recorder, which is
// called from the race and probe threads too and must be thread-safe (null: nothing is logged). The
// owner destroys the lookup only when nothing is in flight (inflight() == 0) and the executor is idle.
class ApiHostLookup : public jx::async::INameLookup {
  public:
    using Callback = std::function<void(const jx::core::Array<jx::net::IpAddress>&)>;

    // A race's answer waiting to be handed to its caller on the reactor thread.
    struct DoneItem {
        jx::core::Array<jx::net::IpAddress> addresses;
        Callback callback;
    };

    // trustAnchorFile: the anchors the probes' HTTPS connections are verified against (empty: the
    // system's).
    ApiHostLookup(jx::async::SocketReactor* reactor, jx::async::IExecutor* executor,
                  const jx::core::Array<jx::core::Array<jx::core::String>>& hostGroups,
                  const jx::net::URL& apiUrl, const jx::core::String& cipherChain,
                  jx::util::ILogRecorder* log, const jx::core::String& trustAnchorFile = jx::core::String());
    ~ApiHostLookup() override;
    ApiHostLookup(const ApiHostLookup&) = delete;
    ApiHostLookup& operator=(const ApiHostLookup&) = delete;

    // The host name only tells an empty request (answered with an empty list, without racing) from a
    // real one; every real one is answered with the race's winner.
    void lookup(const jx::core::String& host, const Callback& callback) override;

    // The last answer delivered was an empty list: no group had a usable address.
    bool lastAnswerEmpty() const { return m_lastAnswerEmpty; }
    // Lookups accepted and not yet answered.
    int inflight() const { return m_inflight; }
    // Any thread. Races under way give up: the group in progress stops its probes and no further group
    // is tried, so that the owner need not wait for whole races when it goes away. Lookups still get
    // their (empty) answers.
    void stop() { m_stopping = true; }

  private:
    struct GroupRace;

    // Executor thread.
    jx::core::Array<jx::net::IpAddress> _race();
    jx::net::IpAddress _raceGroup(const jx::core::Array<jx::core::String>& group);
    // Pool threads.
    void _probeEntry(const std::shared_ptr<GroupRace>& race, const jx::core::String& entry,
                     jx::util::TaskPool::FollowUp& followUp);
    void _pingOne(const std::shared_ptr<GroupRace>& race, const jx::net::IpAddress& address,
                  jx::util::TaskPool::FollowUp& followUp);
    void _log(const jx::core::String& line) const;
    // Reactor thread.
    void _armPoll();
    void _drain();
    void _postDeliver(const Callback& callback, const jx::core::Array<jx::net::IpAddress>& addresses);
    void _answered();

    jx::async::SocketReactor* m_reactor;  // not owned
    jx::async::IExecutor* m_executor;     // not owned
    const jx::core::Array<jx::core::Array<jx::core::String>> m_hostGroups;
    const AddressProbe m_probe;     // run on the pool threads
    jx::util::ILogRecorder* m_log;  // not owned; may be null
    jx::core::CriticalSection m_lock;
    jx::core::Array<DoneItem> m_done;  // guarded by m_lock
    int m_pollId = 0;                  // the armed poll delay, 0 when none
    int m_inflight = 0;
    bool m_lastAnswerEmpty = false;
    std::atomic<bool> m_stopping{false};
};

}  // namespace tunnel
