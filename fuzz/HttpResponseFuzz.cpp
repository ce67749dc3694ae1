// An HTTP server's answer read by the client session the API transport runs: the response head and its
// body, fixed, chunked or until the close, over a scripted stream. The same bytes are read twice, once
// as fast as the session asks for them and once in pieces of fuzzed sizes with small body reads; both
// readings must agree on the head, whether the body ended properly, and the body of one that did. (A
// body that fails is thrown away by the exchange above, so how much of it came before the failure
// depends on the reads; one reading's part is then the start of the other's.)

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/StreamSocket.h"
#include "jx/web/HttpClientSession.h"

namespace {

using jx::core::Binary;
using jx::web::Http;
using jx::web::HttpClientSession;

// A stream whose peer answers with the scripted bytes, cut into the scripted piece sizes (each piece
// further bounded by what the session asks for), then ends. Sends always succeed.
class ScriptedStream : public jx::async::StreamSocket {
  public:
    ScriptedStream(jx::async::SocketReactor* reactor, std::string bytes, std::vector<int> pieces)
        : m_reactor(reactor), m_bytes(std::move(bytes)), m_pieces(std::move(pieces)) {}

    void recv(int maxSize, const std::function<void(Binary&)>& callback, int) override {
        size_t n = std::min(m_bytes.size() - m_at, static_cast<size_t>(std::max(maxSize, 0)));
        if (m_piece < m_pieces.size())
            n = std::min(n, static_cast<size_t>(m_pieces[m_piece++]));
        // A zero piece would read as the end of the stream: pieces hold at least one byte.
        if (n == 0 && m_at < m_bytes.size() && maxSize > 0)
            n = 1;
        Binary data(reinterpret_cast<const uint8_t*>(m_bytes.data() + m_at), static_cast<int>(n));
        m_at += n;
        _post([callback, data]() mutable { callback(data); });
    }
    void send(const Binary&, const std::function<void(bool)>& callback, int) override {
        _post([callback] { callback(true); });
    }
    void shutdown(const std::function<void()>& callback) override { _post(callback); }
    void disconnect(const std::function<void()>& callback) override { _post(callback); }
    jx::async::SocketReactor* reactor() const override { return m_reactor; }
    bool idle() const override { return m_pending == 0; }
    bool setReactor(jx::async::SocketReactor* reactor) override {
        m_reactor = reactor;
        return idle();
    }

  private:
    void _post(std::function<void()> task) {
        ++m_pending;
        m_reactor->post([this, task] {
            --m_pending;
            if (task)
                task();
        });
    }

    jx::async::SocketReactor* m_reactor;  // not owned
    std::string m_bytes;
    size_t m_at = 0;
    std::vector<int> m_pieces;
    size_t m_piece = 0;
    int m_pending = 0;
};

struct Outcome {
    Http::Response::Head head;
    std::string body;
    bool complete = false;  // the body ended where its framing says

    bool operator==(const Outcome& o) const {
        if (head.version != o.head.version || head.status != o.head.status || head.reason != o.head.reason ||
            !(head.headers == o.head.headers) || complete != o.complete)
            return false;
        if (complete)
            return body == o.body;
        const size_t common = std::min(body.size(), o.body.size());
        return body.compare(0, common, o.body, 0, common) == 0;
    }
};

// Every operation completes within a few iterations; many more means the session hangs.
void runUntil(jx::async::SocketReactor& reactor, const std::function<bool()>& done) {
    for (int i = 0; i < 1000000 && !done(); ++i)
        reactor.runOnce(0);
    FUZZ_CHECK(done());
}

Outcome readAnswer(const std::string& method, int bufferLimit, const std::string& bytes,
                   const std::vector<int>& pieces, int bodyRead) {
    jx::async::SocketReactor reactor(1000);
    ScriptedStream stream(&reactor, bytes, pieces);
    Outcome outcome;
    {
        HttpClientSession session(&stream, bufferLimit);
        Http::Request::Head request;
        request.method = method.c_str();
        request.target = "/";
        request.version = "HTTP/1.1";
        request.headers.set("Host", "api.example");
        int sent = -1;
        session.sendHead(
            request, [&sent](bool ok) { sent = ok ? 1 : 0; }, -1);
        runUntil(reactor, [&sent] { return sent != -1; });
        FUZZ_CHECK(sent == 1);

        bool headDone = false;
        session.recvHead(
            [&](Http::Response::Head& head) {
                outcome.head = head;
                headDone = true;
            },
            -1);
        runUntil(reactor, [&headDone] { return headDone; });
        if (outcome.head.status >= 0) {
            // Every piece holds at least one byte, so the input bounds the number of reads.
            for (bool more = true; more;) {
                bool pieceDone = false;
                session.recvBody(
                    bodyRead,
                    [&](Binary& piece) {
                        FUZZ_CHECK(piece.length() <= bodyRead);
                        outcome.body.append(reinterpret_cast<const char*>(piece.data()),
                                            static_cast<size_t>(piece.length()));
                        more = !piece.isEmpty();
                        pieceDone = true;
                    },
                    -1);
                runUntil(reactor, [&pieceDone] { return pieceDone; });
            }
            outcome.complete = session.state() == HttpClientSession::SessionState::Idle;
        }
        bool closed = false;
        session.disconnect([&closed] { closed = true; });
        runUntil(reactor, [&] { return closed && session.idle() && reactor.idle(); });
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* const kMethods[] = {"GET", "POST", "HEAD"};
    const std::string method = in.PickValueInArray(kMethods);
    const int bufferLimit = in.ConsumeBool()
                                ? HttpClientSession::DEFAULT_BUFFER_LIMIT
                                : in.ConsumeIntegralInRange(48, 1024);  // room for the request head
    const int bodyRead = in.ConsumeIntegralInRange(1, 512);
    std::vector<int> pieces(in.ConsumeIntegralInRange(0, 24));
    for (int& piece : pieces)
        piece = in.ConsumeIntegralInRange(1, 300);
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    const Outcome whole = readAnswer(method, bufferLimit, bytes, {}, 1 << 20);
    const Outcome split = readAnswer(method, bufferLimit, bytes, pieces, bodyRead);
    FUZZ_CHECK(whole == split);
    return 0;
}
