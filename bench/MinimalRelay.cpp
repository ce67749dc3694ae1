// protect-min-relay: the floor of one user-space hop, for the product-path benchmark. One thread, one
// level-triggered epoll set, reads of 64 KiB written straight on, no framing and no copies beyond the
// one read buffer per direction: what any relay between two TCP connections must at least spend.
//
//   protect-min-relay LISTEN_PORT=TARGET_PORT [LISTEN_PORT=TARGET_PORT ...]
//
// Listens on 127.0.0.1 for every pair and relays each accepted connection to 127.0.0.1:TARGET_PORT
// (TCP_NODELAY both ways). Prints "ready" once every port listens; runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr size_t kReadSize = 65536;

volatile sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Connection;

// One socket of a relayed connection; epoll's data points at it.
struct End {
    Connection* connection;
    int fd = -1;
    int watched = 0;
};

// Bytes read from one end that the other end has not taken yet; while any wait, that direction stops
// reading (the other end's writable event resumes it).
struct Direction {
    std::vector<char> buffer = std::vector<char>(kReadSize);
    size_t start = 0;
    size_t end = 0;
    bool ended = false;  // the reading end reached its end of stream; passed on once drained
    bool passedOn = false;
    bool waiting() const { return start < end; }
};

struct Connection {
    End ends[2];          // 0: the client, 1: the target
    Direction toward[2];  // toward[i]: bytes read from the other end, to be written to ends[i]
    bool dead = false;
};

class Relay {
  public:
    explicit Relay(int epoll) : m_epoll(epoll) {}

    void accept(int listener, uint16_t target) {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (client < 0)
                return;
            // A blocking connect on loopback completes at once.
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in to = loopback(target);
            if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                ::close(client);
                if (server >= 0)
                    ::close(server);
                continue;
            }
            ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
            setNoDelay(client);
            setNoDelay(server);
            auto* c = new Connection;
            c->ends[0] = End{c, client, 0};
            c->ends[1] = End{c, server, 0};
            m_connections.insert(c);
            for (End& e : c->ends) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = &e;
                e.watched = EPOLLIN;
                ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, e.fd, &ev);
            }
        }
    }

    void handle(End* e, uint32_t events) {
        Connection* c = e->connection;
        if (c->dead)
            return;  // ended by an earlier event of this batch; reaped after it
        const int side = e == &c->ends[0] ? 0 : 1;
        const int other = 1 - side;
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            _flush(c, side);
        if (!c->dead && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
            _read(c, side, other);
        if (c->dead) {
            m_doomed.push_back(c);
            return;
        }
        _rewatch(c);
    }

    // Destroys the connections that ended during the last batch of events, which may still have
    // pointed at them.
    void reap() {
        for (Connection* c : m_doomed)
            _destroy(c);
        m_doomed.clear();
    }

    ~Relay() {
        for (Connection* c : m_connections) {
            for (End& e : c->ends)
                ::close(e.fd);
            delete c;
        }
    }

  private:
    // Reads from ends[side] and writes on to ends[other] at once.
    void _read(Connection* c, int side, int other) {
        Direction& d = c->toward[other];
        if (d.waiting() || d.ended)
            return;
        const ssize_t n = ::recv(c->ends[side].fd, d.buffer.data(), kReadSize, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                c->dead = true;
            return;
        }
        if (n == 0) {
            d.ended = true;
        } else {
            d.start = 0;
            d.end = static_cast<size_t>(n);
        }
        _flush(c, other);
    }

    // Writes what waits for ends[side]; passes an end of stream on once nothing waits.
    void _flush(Connection* c, int side) {
        Direction& d = c->toward[side];
        while (d.waiting()) {
            const ssize_t n =
                ::send(c->ends[side].fd, d.buffer.data() + d.start, d.end - d.start, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    c->dead = true;
                return;
            }
            d.start += static_cast<size_t>(n);
        }
        if (d.ended && !d.passedOn) {
            ::shutdown(c->ends[side].fd, SHUT_WR);
            d.passedOn = true;
        }
        if (c->toward[0].passedOn && c->toward[1].passedOn)
            c->dead = true;
    }

    void _rewatch(Connection* c) {
        for (int i = 0; i < 2; ++i) {
            End& e = c->ends[i];
            const Direction& outgoing = c->toward[1 - i];  // what this end's reads fill
            int want = 0;
            if (!outgoing.waiting() && !outgoing.ended)
                want |= EPOLLIN;
            if (c->toward[i].waiting())
                want |= EPOLLOUT;
            if (want != e.watched) {
                epoll_event ev{};
                ev.events = static_cast<uint32_t>(want);
                ev.data.ptr = &e;
                ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, e.fd, &ev);
                e.watched = want;
            }
        }
    }

    void _destroy(Connection* c) {
        for (End& e : c->ends) {
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, e.fd, nullptr);
            ::close(e.fd);
        }
        m_connections.erase(c);
        delete c;
    }

    int m_epoll;
    std::unordered_set<Connection*> m_connections;  // owned
    std::vector<Connection*> m_doomed;              // dead, still in m_connections
};

// A listening socket; epoll's data points at it.
struct Listener {
    int fd = -1;
    uint16_t target = 0;
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    const int epoll = ::epoll_create1(0);
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 1; i < argc; ++i) {
        const std::string pair = argv[i];
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "protect-min-relay: %s is not LISTEN_PORT=TARGET_PORT\n", argv[i]);
            return 2;
        }
        auto l = std::make_unique<Listener>();
        l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        l->target = static_cast<uint16_t>(std::atoi(pair.c_str() + eq + 1));
        int one = 1;
        setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in at = loopback(static_cast<uint16_t>(std::atoi(pair.substr(0, eq).c_str())));
        if (::bind(l->fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(l->fd, 1024) != 0) {
            std::fprintf(stderr, "protect-min-relay: cannot listen on %s\n", pair.substr(0, eq).c_str());
            return 1;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(listeners.size()) + 1;  // small numbers mark listeners
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, l->fd, &ev);
        listeners.push_back(std::move(l));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    Relay relay(epoll);
    std::vector<epoll_event> ready(256);
    while (!g_stop) {
        const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 500);
        for (int i = 0; i < n; ++i) {
            const uint64_t mark = ready[static_cast<size_t>(i)].data.u64;
            if (mark >= 1 && mark <= listeners.size()) {
                const Listener& l = *listeners[mark - 1];
                relay.accept(l.fd, l.target);
            } else {
                relay.handle(static_cast<End*>(ready[static_cast<size_t>(i)].data.ptr),
                             ready[static_cast<size_t>(i)].events);
            }
        }
        relay.reap();
    }
    for (const auto& l : listeners)
        ::close(l->fd);
    ::close(epoll);
    return 0;
}
