#include "node/EdgeNode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <optional>

#include "node/EventLoop.h"
#include "node/Registry.h"
#include "node/Session.h"

namespace testbed {

namespace {

// Connections silent for this long are dropped (a bound client acknowledges every 500 ms).
constexpr int64_t kSessionIdleMs = 60000;
constexpr int64_t kHousekeepingMs = 5;
// The longest wait passed to the loop, so the timers in _housekeeping() keep running when no
// socket is active.
constexpr int kLoopWaitMs = 10;

}  // namespace

// The listening socket of one node. Owned by the EdgeNode. Loop thread only.
class EdgeNode::Listener : public EventLoop::Handler {
  public:
    Listener(EventLoop* loop, int fd, std::function<void(int)> onAccepted)
        : m_loop(loop), m_fd(fd), m_onAccepted(std::move(onAccepted)) {}
    ~Listener() override { shut(); }
    void arm() { m_loop->add(m_fd, this, EPOLLIN); }
    // Can be called repeatedly: after _cut() has shut the listener, the destructor finds -1 and
    // returns. The descriptor leaves the loop before it is closed, because the system may give its
    // number to the next socket.
    void shut() {
        if (m_fd < 0)
            return;
        m_loop->remove(m_fd);
        close(m_fd);
        m_fd = -1;
    }
    void onEvents(uint32_t) override {
        // Takes every waiting connection in one event. The listening socket is non-blocking, so
        // accept4() fails once the queue is empty instead of stalling the loop; m_fd is tested
        // again in case the callback shut the listener.
        while (m_fd >= 0) {
            int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            m_onAccepted(fd);
        }
    }

  private:
    EventLoop* m_loop;
    int m_fd;
    std::function<void(int)> m_onAccepted;
};

// m_faults takes its size from m_config, so m_config must be declared first in the class. Sessions
// receive pointers to its elements, so it must not be resized while one lives.
EdgeNode::EdgeNode(EdgeNodeConfig config) : m_config(std::move(config)), m_faults(m_config.nodes.size()) {}

EdgeNode::~EdgeNode() {
    stop();
}

bool EdgeNode::start(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        // Listeners go before the loop, since their destructor calls remove() on it. This also
        // closes the sockets of nodes that had already been bound.
        m_listeners.clear();
        m_loop.reset();
        return false;
    };
    m_loop = std::make_unique<EventLoop>();
    m_registry = std::make_unique<Registry>(m_loop.get(), &m_config, &m_stats);
    m_ports.clear();
    m_hosts.clear();
    for (size_t i = 0; i < m_config.nodes.size(); ++i) {
        const NodePortConfig& node = m_config.nodes[i];
        const std::string& host = node.host.empty() ? m_config.host : node.host;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        // Lets a restarted node bind its former port while old connections still linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(node.port);
        // Only a dotted IPv4 address passes; a name such as "localhost" ends in "bad host".
        if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
            close(fd);
            return fail("bad host " + host);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 256) != 0) {
            // The text is fetched before close(), which may overwrite errno.
            std::string why = std::strerror(errno);
            close(fd);
            return fail("cannot listen on " + host + ":" + std::to_string(node.port) + ": " + why);
        }
        socklen_t len = sizeof addr;
        // Port 0 makes the system choose a free port, so the real address is read back for port()
        // and host() to report.
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        m_ports.push_back(ntohs(addr.sin_port));
        m_hosts.emplace_back(text);
        int index = static_cast<int>(i);
        m_listeners.push_back(
            std::make_unique<Listener>(m_loop.get(), fd, [this, index](int s) { _accept(index, s); }));
        m_listeners.back()->arm();
    }
    // Cleared so that a node can start again after stop(). The thread comes last, when the
    // listeners, ports and hosts are complete.
    m_stop = false;
    m_thread = std::thread([this] { _run(); });
    return true;
}

void EdgeNode::stop() {
    if (m_thread.joinable()) {
        // Set before the post, so the loop finds it true when it tests its condition after taking
        // the empty work item.
        m_stop = true;
        m_loop->post([] {});
        m_thread.join();
    }
    // After a normal run _run() has already emptied these. The calls still matter when no thread
    // was launched, for example after a failed start, and they keep the loop alive until the
    // registry that points to it is gone.
    m_sessions.clear();
    m_registry.reset();
    m_listeners.clear();
    m_loop.reset();
}

uint16_t EdgeNode::port(int index) const {
    // A wrong index, a negative one included, throws std::out_of_range, as does any index before
    // the first start.
    return m_ports.at(static_cast<size_t>(index));
}

const std::string& EdgeNode::host(int index) const {
    return m_hosts.at(static_cast<size_t>(index));
}

// Returns without waiting, unlike setFault(), clearFaults() and kick(), so the node may still
// accept for a moment afterwards.
void EdgeNode::cut(int index) {
    if (m_loop)
        m_loop->post([this, index] { _cut(index); });
}

void EdgeNode::setFault(int index, Fault fault, bool on) {
    _applyOnLoop([this, index, fault, on] { _setFault(index, fault, on); });
}

void EdgeNode::clearFaults(int index) {
    // All faults are cleared inside one work item, so the loop handles no socket event between two
    // of them.
    _applyOnLoop([this, index] {
        for (Fault fault : kAllFaults)
            _setFault(index, fault, false);
    });
}

void EdgeNode::kick(int index) {
    _applyOnLoop([this, index] { _kick(index); });
}

void EdgeNode::_applyOnLoop(std::function<void()> work) {
    // Without a running thread the work can touch the state directly, so a fault set before
    // start() is simply recorded and _accept() applies it later. On the loop thread itself,
    // waiting for posted work would never end.
    if (!m_thread.joinable() || std::this_thread::get_id() == m_thread.get_id()) {
        work();
        return;
    }
    // Shared, so that the promise also ends (and the wait with it) if the loop is destroyed first.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> applied = done->get_future();
    m_loop->post([work = std::move(work), done] {
        work();
        done->set_value();
    });
    applied.wait();
}

void EdgeNode::_run() {
    pthread_setname_np(pthread_self(), "edge-node");
    std::function<void()> housekeeping = [this] { _housekeeping(); };
    while (!m_stop)
        m_loop->runOnce(_waitMs(), housekeeping);
    // Sessions and tunnels close their sockets on this thread, before the loop goes away.
    m_sessions.clear();
    // Follows the sessions, which were given a pointer to the registry.
    m_registry.reset();
    m_listeners.clear();
}

void EdgeNode::_accept(int index, int fd) {
    int one = 1;
    // Turns off Nagle's algorithm, so small writes are not held back to be merged and do not add
    // to the emulated latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto onClosed = [this](Session* closed) {
        auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                               [closed](const auto& entry) { return entry.second.get() == closed; });
        if (it == m_sessions.end())
            return;
        std::unique_ptr<Session> session = std::move(it->second);
        m_sessions.erase(it);
        // The callback concerns a session that is just closing, so the object is handed to the
        // loop instead of being destroyed here, where its own code may still be running.
        m_loop->retire(std::move(session));
    };
    size_t node = static_cast<size_t>(index);
    auto created = std::make_unique<Session>(m_loop.get(), m_registry.get(), fd,
                                             m_config.nodes[node].latencyMs, &m_faults[node], onClosed);
    // Taken before the unique_ptr is moved into the list; the object itself does not move.
    Session* session = created.get();
    session->setDelay(m_config.delayMs, m_config.delayedLimit);
    m_sessions.emplace_back(index, std::move(created));
    // Faults that are on meet new connections as they met the ones there when they were switched on.
    for (Fault fault : kAllFaults) {
        // The state is read again for each fault, because an earlier one may have closed the
        // session.
        if (m_faults[node].has(fault) && session->state() != Session::State::Closed)
            session->faultOn(fault);
    }
}

void EdgeNode::_cut(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_listeners.size())
        return;
    // The listener stays shut until the next start(), so clients cannot reconnect. _kick() alone
    // drops the connections but leaves the node accepting.
    m_listeners[static_cast<size_t>(index)]->shut();
    _kick(index);
}

void EdgeNode::_setFault(int index, Fault fault, bool on) {
    if (index < 0 || static_cast<size_t>(index) >= m_faults.size())
        return;
    FaultSet& faults = m_faults[static_cast<size_t>(index)];
    if (faults.has(fault) == on)
        return;
    faults.set(fault, on);
    if (fault == Fault::Drip && on)
        m_dripped = true;
    // A session that closes leaves m_sessions but stays allocated until the end of the loop cycle.
    for (Session* session : _sessionsOf(index)) {
        if (on)
            session->faultOn(fault);
        else
            session->faultOff(fault);
    }
}

void EdgeNode::_kick(int index) {
    for (Session* session : _sessionsOf(index))
        session->abort();
}

// Returns a separate list because abort() or a fault can make the close callback erase from
// m_sessions, which would invalidate an iterator over it.
std::vector<Session*> EdgeNode::_sessionsOf(int index) const {
    std::vector<Session*> sessions;
    for (const auto& [node, session] : m_sessions) {
        if (node == index)
            sessions.push_back(session.get());
    }
    return sessions;
}

int EdgeNode::_waitMs() const {
    int wait = kLoopWaitMs;
    if (!_timesOutput())
        return wait;
    const int64_t now = m_registry->now();
    for (const auto& entry : m_sessions) {
        if (std::optional<int64_t> due = entry.second->nextDue())
            wait = static_cast<int>(std::clamp<int64_t>(*due - now, 0, wait));
    }
    return wait;
}

void EdgeNode::_housekeeping() {
    int64_t now = m_registry->now();
    if (_timesOutput()) {
        // Every cycle: delayed bytes are due to the millisecond. A session may close (and leave
        // m_sessions) while it releases; it stays allocated until the cycle ends.
        std::vector<Session*> sessions;
        for (const auto& entry : m_sessions)
            sessions.push_back(entry.second.get());
        for (Session* session : sessions) {
            if (session->state() != Session::State::Closed)
                session->releaseDue(now);
        }
    }
    // Timers need a few milliseconds of precision; a busy loop runs many cycles per millisecond.
    if (now - m_lastHousekeeping < kHousekeepingMs && now >= m_lastHousekeeping)
        return;
    m_lastHousekeeping = now;
    m_registry->tick();
    std::vector<Session*> idle;
    for (auto& [node, session] : m_sessions) {
        if (now - session->lastReceived() > kSessionIdleMs)
            idle.push_back(session.get());
    }
    for (Session* session : idle)
        session->abort();
}

}  // namespace testbed
