#include "node/Session.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "node/Registry.h"

namespace testbed {

namespace {

constexpr size_t kReadChunk = 262144;
constexpr int kReadsPerEvent = 4;
constexpr int kMaxIov = 64;
// The Garbage fault's first burst.
constexpr size_t kGarbageBurst = 4096;
// The size the Oversize fault announces: beyond the 10 MiB a client accepts.
constexpr uint32_t kOversize = 16777216 + 4;
constexpr uint64_t kNoiseSeed = 0x9E3779B97F4A7C15ull;
// Reads of what is still unread before a graceful close; data left unread makes the kernel reset.
constexpr int kDrainReads = 16;
// The Drip fault's pace: slow enough that the answer takes longer than any opening may, each byte well
// within a client's 4 s idle limit.
constexpr int64_t kDripMs = 1000;

// A missing key reads as an empty string. The reference may point into dict, which must outlive
// it.
const std::string& valueOf(const Dict& dict, const char* key) {
    static const std::string empty;
    auto it = dict.find(key);
    return it == dict.end() ? empty : it->second;
}

// Plain decimal with an optional minus sign; anything else is not a target id.
bool parseInt64(const std::string& text, int64_t& out) {
    // The longest valid text, "-9223372036854775808", has 20 characters.
    if (text.empty() || text.size() > 20)
        return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9')
            return false;
    }
    // strtoll() sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    // "9223372036854775808" passes the digit check and is caught here.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    out = v;
    return true;
}

}  // namespace

Session::Session(EventLoop* loop, Registry* registry, int fd, int latencyMs, const FaultSet* faults,
                 std::function<void(Session*)> onClosed)
    : m_loop(loop),
      m_registry(registry),
      m_fd(fd),
      m_latencyMs(latencyMs),
      m_faults(faults),
      m_onClosed(std::move(onClosed)),
      m_in(kReadChunk),
      m_lastReceived(registry->now()),
      m_noise(kNoiseSeed) {
    // m_interest mirrors what epoll was last told; _updateInterest() compares against it.
    m_interest = EPOLLIN;
    m_loop->add(m_fd, this, m_interest);
}

// After _close() the tunnel is null and the descriptor is -1, so this has work only for a session
// destroyed while still open. In that case m_onClosed is not called.
Session::~Session() {
    if (m_tunnel)
        m_tunnel->detach(this, m_registry->now());
    if (m_fd >= 0) {
        m_loop->remove(m_fd);
        close(m_fd);
    }
}

void Session::setDelay(int delayMs, size_t delayedLimit) {
    m_delayMs = delayMs;
    m_delayedLimit = delayedLimit;
}

// The swap happens here and not in _enqueue(), so the size header that faultOn() queues for
// Oversize goes out unaltered even while Garbage is on.
void Session::queueFrame(FramePtr frame) {
    if (m_faults->has(Fault::Garbage))
        frame = _noise(frame->size());
    _enqueue(std::move(frame));
}

void Session::abort() {
    _close(Ending::Reset);
}

void Session::faultOn(Fault fault) {
    switch (fault) {
        case Fault::Silence:
        case Fault::Blackhole:
            // Frames not yet begun are dropped; one partly written stays, so that the stream is still
            // whole when the silence ends.
            while (m_out.size() > (m_outPos > 0 ? 1u : 0u))
                m_out.pop_back();
            m_outLine.clear();
            _checkBackPressure();
            _updateInterest();
            break;
        case Fault::Close:
            _close(Ending::Graceful);
            break;
        case Fault::Reset:
            _close(Ending::Reset);
            break;
        case Fault::Garbage:
            _enqueue(_noise(kGarbageBurst));
            break;
        case Fault::Oversize: {
            auto header = std::make_shared<FrameBytes>(kFrameHeader);
            putLE32(header->data(), kOversize);
            _enqueue(std::move(header));
            break;
        }
        case Fault::Stall:
            _updateInterest();
            break;
        case Fault::RefuseLogins:
        case Fault::NegativeLatency:
        case Fault::Drip:
        case Fault::Overgrant:
            break;  // checked at every call or channel
    }
}

void Session::faultOff(Fault fault) {
    if (m_state == State::Closed ||
        (fault != Fault::Silence && fault != Fault::Blackhole && fault != Fault::Stall))
        return;
    // What arrived during a blackhole or a stall waits in the socket and is read now; the frame a silence
    // interrupted goes on.
    _updateInterest();
    if (!m_out.empty())
        m_loop->requestFlush(this);
}

bool Session::_reading() const {
    return !m_faults->has(Fault::Blackhole) && !m_faults->has(Fault::Stall);
}

bool Session::_sending() const {
    return !m_faults->has(Fault::Silence) && !m_faults->has(Fault::Blackhole);
}

void Session::_enqueue(FramePtr bytes) {
    if (m_delayMs <= 0) {
        _enqueueNow(std::move(bytes));
        return;
    }
    // Checked at queueing as well as at release, so frames made during a silence do not surface
    // after it.
    if (m_state == State::Closed || !_sending())
        return;
    m_outLine.push(m_registry->now() + m_delayMs, std::move(bytes));
    // Counts stalls, not frames: m_backedUp stays set until _checkBackPressure() finds room again.
    if (!m_backedUp && isBackedUp()) {
        m_backedUp = true;
        ++m_registry->stats()->delayStalls;
    }
}

void Session::_enqueueNow(FramePtr bytes) {
    if (m_state == State::Closed || !_sending())
        return;
    // Behind a dripping answer, so that its frame stays whole and comes first.
    if (!m_dripLine.empty()) {
        m_dripLine.push(m_dripEnd, std::move(bytes));
        return;
    }
    _write(std::move(bytes));
}

void Session::_write(FramePtr bytes) {
    m_out.push_back(std::move(bytes));
    m_loop->requestFlush(this);
}

void Session::_checkBackPressure() {
    if (!m_backedUp || isBackedUp())
        return;
    m_backedUp = false;
    if (m_tunnel)
        m_tunnel->resumeReading();
}

void Session::releaseDue(int64_t now) {
    while (m_state != State::Closed) {
        FramePtr bytes = m_inLine.popDue(now);
        if (!bytes)
            break;
        _consume(bytes->data(), bytes->size());
    }
    if (m_state != State::Closed && m_peerEnded && m_inLine.empty()) {
        _close(Ending::Graceful);
        return;
    }
    while (m_state != State::Closed) {
        FramePtr bytes = m_outLine.popDue(now);
        if (!bytes)
            break;
        _enqueueNow(std::move(bytes));
    }
    while (m_state != State::Closed) {
        FramePtr bytes = m_dripLine.popDue(now);
        if (!bytes)
            break;
        if (_sending())
            _write(std::move(bytes));
    }
    _checkBackPressure();
    _updateInterest();
}

std::optional<int64_t> Session::nextDue() const {
    std::optional<int64_t> due;
    for (std::optional<int64_t> next : {m_inLine.nextDue(), m_outLine.nextDue(), m_dripLine.nextDue()}) {
        if (next && (!due || *next < *due))
            due = next;
    }
    return due;
}

// A new 64-bit state is drawn for every 8 bytes, which are taken from its low end first. m_noise
// carries over between calls, so successive frames continue one sequence.
FramePtr Session::_noise(size_t n) {
    auto bytes = std::make_shared<FrameBytes>(n);
    // xorshift64: cheap, and the same bytes on every run.
    for (size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) {
            m_noise ^= m_noise << 13;
            m_noise ^= m_noise >> 7;
            m_noise ^= m_noise << 17;
        }
        (*bytes)[i] = static_cast<uint8_t>(m_noise >> (8 * (i % 8)));
    }
    return bytes;
}

void Session::onEvents(uint32_t events) {
    if (events & EPOLLOUT)
        onFlush();
    if (m_state == State::Closed)
        return;
    if (!_reading()) {
        // Hang-up and error are reported even without interest; left pending they would wake the loop
        // at every cycle, so a connection the peer gave up on ends here.
        if (events & (EPOLLHUP | EPOLLERR))
            _close(Ending::Reset);
        return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
        _read();
}

// Writes up to kMaxIov frames per call until the queue is empty or the socket is full. m_outPos
// counts the bytes of the front frame already sent, so only the first buffer skips any.
void Session::onFlush() {
    while (m_state != State::Closed && !m_out.empty() && _sending()) {
        iovec iov[kMaxIov];
        int count = 0;
        for (auto it = m_out.begin(); it != m_out.end() && count < kMaxIov; ++it, ++count) {
            size_t skip = count == 0 ? m_outPos : 0;
            iov[count].iov_base = const_cast<uint8_t*>((*it)->data() + skip);
            iov[count].iov_len = (*it)->size() - skip;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a write to a vanished peer into an error here instead of a SIGPIPE
        // that would end the process.
        ssize_t sent = sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (sent <= 0) {
            _close(Ending::Reset);
            return;
        }
        size_t left = static_cast<size_t>(sent);
        // With frames of 100 and 50 bytes, m_outPos 40 and 80 bytes sent, the first frame's
        // remaining 60 are used up and it is popped; the other 20 become m_outPos in the second.
        while (left > 0) {
            size_t rest = m_out.front()->size() - m_outPos;
            if (left < rest) {
                m_outPos += left;
                break;
            }
            left -= rest;
            m_out.pop_front();
            m_outPos = 0;
        }
    }
    // Leftovers need EPOLLOUT, while an empty queue must drop it, since a writable socket would
    // otherwise wake the loop at every cycle.
    _updateInterest();
}

// Unparsed bytes lie in m_in from m_inStart up to m_inEnd. They are moved to the front only when
// the buffer has no room left or holds nothing, which keeps copying rare.
void Session::_read() {
    if (m_delayMs > 0) {
        _readDelayed();
        return;
    }
    for (int i = 0; i < kReadsPerEvent && m_state != State::Closed; ++i) {
        if (m_inStart > 0 && (m_inEnd == m_in.size() || m_inStart == m_inEnd)) {
            std::memmove(m_in.data(), m_in.data() + m_inStart, m_inEnd - m_inStart);
            m_inEnd -= m_inStart;
            m_inStart = 0;
        }
        // recv() with no room returns 0, which would look like the peer's end, so there must be
        // space.
        if (m_inEnd == m_in.size())
            m_in.resize(m_in.size() * 2);
        ssize_t r = recv(m_fd, m_in.data() + m_inEnd, m_in.size() - m_inEnd, 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (r <= 0) {
            _close(Ending::Graceful);
            return;
        }
        m_inEnd += static_cast<size_t>(r);
        m_lastReceived = m_registry->now();
        _parseFrames();
        // A small read suggests the socket is drained and saves a recv(); if more is waiting,
        // epoll reports it again.
        if (static_cast<size_t>(r) < kReadChunk / 2)
            return;
    }
}

// Reads into a scratch buffer and files each piece under its release time; parsing waits for
// releaseDue().
void Session::_readDelayed() {
    if (m_scratch.empty())
        m_scratch.resize(kReadChunk);
    for (int i = 0; i < kReadsPerEvent && m_state != State::Closed && !m_peerEnded; ++i) {
        ssize_t r = recv(m_fd, m_scratch.data(), m_scratch.size(), 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (r < 0) {
            // Unlike an orderly end, a read error closes at once and drops the input still waiting
            // in m_inLine.
            _close(Ending::Graceful);
            return;
        }
        if (r == 0) {
            // The end travels behind the bytes sent before it.
            m_peerEnded = true;
            break;
        }
        m_lastReceived = m_registry->now();
        m_inLine.push(m_lastReceived + m_delayMs,
                      std::make_shared<FrameBytes>(m_scratch.data(), m_scratch.data() + r));
        if (static_cast<size_t>(r) < kReadChunk / 2)
            break;
    }
    // Stops reading once the peer has ended or too much waits; a socket at its end stays readable
    // and would keep waking the loop.
    _updateInterest();
}

void Session::_consume(const uint8_t* p, size_t n) {
    if (m_inStart > 0) {
        std::memmove(m_in.data(), m_in.data() + m_inStart, m_inEnd - m_inStart);
        m_inEnd -= m_inStart;
        m_inStart = 0;
    }
    // With 262144 bytes of buffer, 100000 unparsed and 200000 arriving, only 162144 are free, so
    // it grows to 300000.
    if (m_in.size() - m_inEnd < n)
        m_in.resize(m_inEnd + n);
    std::memcpy(m_in.data() + m_inEnd, p, n);
    m_inEnd += n;
    _parseFrames();
}

// Handles every complete frame in the buffer and leaves a partial one for the next read. The size
// field counts the header itself.
void Session::_parseFrames() {
    while (m_state != State::Closed && m_inEnd - m_inStart >= kFrameHeader) {
        int32_t size = static_cast<int32_t>(getLE32(m_in.data() + m_inStart));
        // A size below the header would make the payload length wrap around. Values with the top
        // bit set turn negative and are refused here too.
        if (size < static_cast<int32_t>(kFrameHeader) || static_cast<size_t>(size) > kMaxFrame) {
            _close(Ending::Reset);
            return;
        }
        if (m_inEnd - m_inStart < static_cast<size_t>(size)) {
            // Makes room for the whole frame at once, so the reads that follow can complete it.
            if (static_cast<size_t>(size) > m_in.size()) {
                std::memmove(m_in.data(), m_in.data() + m_inStart, m_inEnd - m_inStart);
                m_inEnd -= m_inStart;
                m_inStart = 0;
                m_in.resize(static_cast<size_t>(size));
            }
            break;
        }
        // The payload points into m_in, so nothing reached from _onFrame() may move or resize that
        // buffer.
        const uint8_t* payload = m_in.data() + m_inStart + kFrameHeader;
        m_inStart += static_cast<size_t>(size);
        _onFrame(payload, static_cast<size_t>(size) - kFrameHeader);
    }
    // Once per batch instead of per frame. m_tunnel is null here if a frame closed the session.
    if (m_tunnel)
        m_tunnel->flushTargets();
    if (m_inStart == m_inEnd)
        m_inStart = m_inEnd = 0;
}

// A frame that is too short, of an unknown kind or with another first byte is ignored, and the
// connection stays open.
void Session::_onFrame(const uint8_t* p, size_t n) {
    if (n < kPrefix || p[0] != 0x01)
        return;
    if (p[1] == kKindDictionary) {
        Dict request = decodeDict(p + kPrefix, n - kPrefix);
        if (!request.empty())
            _onCall(request);
    } else if (p[1] == kKindData) {
        // Tunnel data counts only once the session is logged in and carries a tunnel.
        if (m_state == State::LoggedIn && m_tunnel)
            m_tunnel->receive(p + kPrefix, n - kPrefix);
    }
}

void Session::_onCall(const Dict& request) {
    if (valueOf(request, "@") != "call")
        return;
    const std::string& method = valueOf(request, "method");
    if (method == "zero_make") {
        _zeroMake();
    } else if (method == "zero_login") {
        // The login check follows the two calls allowed before login, so an unknown method gets
        // 403 until the session is logged in and 404 after.
        _zeroLogin(request);
    } else if (m_state != State::LoggedIn) {
        _error(403, "Not logged in");
    } else if (method == "latency_query") {
        // Negative: the node cannot reach the target.
        int latency = m_faults->has(Fault::NegativeLatency) ? -1 : m_latencyMs;
        _reply({{"latency", std::to_string(latency)}});
    } else if (method == "tunnel_create") {
        _tunnelCreate(request);
    } else if (method == "tunnel_attach") {
        _tunnelAttach(request);
    } else {
        _error(404, "Unknown method");
    }
}

// An answer carries nothing that names its call; calls are handled one by one, so answers are
// queued in call order.
void Session::_reply(Dict answer) {
    answer["@"] = "return";
    queueFrame(frameOf(dictFrame(answer)));
}

void Session::_replyOpened(Dict answer) {
    if (!m_faults->has(Fault::Drip) || m_state == State::Closed || !_sending()) {
        _reply(std::move(answer));
        return;
    }
    answer["@"] = "return";
    const Bytes frame = dictFrame(answer);
    int64_t due = m_registry->now();
    for (uint8_t byte : frame) {
        due += kDripMs;
        m_dripLine.push(due, std::make_shared<FrameBytes>(1, byte));
    }
    m_dripEnd = due;
}

void Session::_error(int code, const std::string& message) {
    _reply({{"error_code", std::to_string(code)}, {"error_msg", message}});
}

void Session::_zeroMake() {
    m_zeroId = m_registry->newId();
    _reply({{"zero_id", m_zeroId}});
}

void Session::_zeroLogin(const Dict& request) {
    if (m_faults->has(Fault::RefuseLogins)) {
        // A refused attempt uses up the zero id as well, so the client needs a new zero_make
        // before the next one.
        m_zeroId.clear();
        _error(401, "Login refused");
        return;
    }
    if (m_state == State::LoggedIn) {
        _error(409, "Already logged in");
        return;
    }
    // A zero id serves one attempt only, so a key seen once cannot be replayed.
    std::string zeroId;
    zeroId.swap(m_zeroId);
    const std::string& token = valueOf(request, "client_token");
    std::string expected =
        loginKey(token, valueOf(request, "client_type"), valueOf(request, "client_version"), zeroId);
    // An empty zeroId means no zero_make came before this attempt. The token file is read last,
    // only when the key matches.
    if (zeroId.empty() || valueOf(request, "zero_key") != expected || !m_registry->isKnownToken(token)) {
        _error(401, "Login failed");
        return;
    }
    m_token = token;
    m_state = State::LoggedIn;
    _reply({});
}

void Session::_tunnelCreate(const Dict& request) {
    int64_t targetId = 0;
    if (m_tunnel) {
        _error(409, "Tunnel already bound");
    } else if (!parseInt64(valueOf(request, "target_id"), targetId)) {
        _error(400, "Bad target_id");
    } else {
        Tunnel* tunnel = m_registry->create(m_token, targetId);
        _replyOpened({{"tunnel_id", tunnel->id()}});
        _bind(tunnel);
    }
}

void Session::_tunnelAttach(const Dict& request) {
    if (m_tunnel) {
        _error(409, "Tunnel already bound");
        return;
    }
    Tunnel* tunnel = m_registry->find(valueOf(request, "tunnel_id"));
    if (!tunnel) {
        _error(201, "Tunnel not found");
        return;
    }
    int64_t targetId = 0;
    if (!parseInt64(valueOf(request, "target_id"), targetId) || targetId != tunnel->targetId() ||
        tunnel->token() != m_token) {
        _error(403, "Access denied");
        return;
    }
    // The tunnel moves here; a connection still holding it elsewhere is stale.
    if (Session* previous = tunnel->session())
        previous->abort();
    _replyOpened({});
    _bind(tunnel);
}

void Session::_bind(Tunnel* tunnel) {
    // The answer is queued before the re-sent packets, so the client knows the tunnel is open when
    // they arrive.
    m_tunnel = tunnel;
    tunnel->attach(this);
}

void Session::_close(Ending ending) {
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    if (m_tunnel) {
        m_tunnel->detach(this, m_registry->now());
        m_tunnel = nullptr;
    }
    m_out.clear();
    m_inLine.clear();
    m_outLine.clear();
    m_dripLine.clear();
    m_loop->remove(m_fd);
    if (ending == Ending::Reset) {
        linger lg{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
        // The end goes out first; then what the peer sent is read away, since closing a socket with
        // unread data makes the kernel answer with a reset instead.
        shutdown(m_fd, SHUT_WR);
        uint8_t sink[16384];
        for (int i = 0; i < kDrainReads && recv(m_fd, sink, sizeof sink, 0) > 0; ++i) {
        }
    }
    close(m_fd);
    m_fd = -1;
    if (m_onClosed)
        m_onClosed(this);
}

void Session::_updateInterest() {
    if (m_state == State::Closed)
        return;
    bool writing = !m_out.empty() && _sending();
    // With a delay, reading waits while the client's stream has ended or too much waits to be parsed.
    bool reading = _reading() && !m_peerEnded && m_inLine.bytes() <= m_delayedLimit;
    uint32_t want =
        (reading ? static_cast<uint32_t>(EPOLLIN) : 0u) | (writing ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    if (want != m_interest) {
        m_interest = want;
        m_loop->modify(m_fd, this, want);
    }
}

}  // namespace testbed
