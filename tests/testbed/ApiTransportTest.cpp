// The reference API server's transport as the client's pieces see it: enciphered bodies both ways,
// the nonce echoed, timestamps and nonces refused with 316 and the server's clock, keep-alive.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "ApiProbe.h"
#include "ApiServer.h"

namespace testbed::probe {
namespace {

// Checks the server at the HTTP level: when bodies are enciphered, which timestamps and nonces
// pass, and how answers are framed on a connection. Most tests go through ApiProbe, which builds
// the request and opens the answer; the last one writes raw text through RawConnection to see
// several answers on one socket. A test starts its own server, since the cipher and the permitted
// skew are options given at the start.
struct CipherRow {
    const char* name;
    const char* serverCipher;
    // May be spelled differently from serverCipher: "TEA(a); tea(b)" and "tea(a);tea(b)" name the
    // same two steps. Empty sends the request as plain text.
    const char* clientCipher;
    // Depends on the request as well as the server: a plain request gets a plain answer even from
    // a server that has a cipher.
    bool enciphered;  // the answer comes enciphered
};

void PrintTo(const CipherRow& row, std::ostream* out) {
    *out << row.name;
}

class ApiCipherTest : public ::testing::TestWithParam<CipherRow> {};

TEST_P(ApiCipherTest, PingRoundTrip) {
    const CipherRow& row = GetParam();
    ApiServer server(defaultApiAccounts(), {"--cipher", row.serverCipher});
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ApiProbe api(server.port(), row.clientCipher);

    CallOptions options;
    options.id = 41;
    const Exchange ping = api.call("/api/util", "ping", {}, options);
    EXPECT_EQ(ping.response.status, 200);
    EXPECT_EQ(ping.enciphered, row.enciphered);
    EXPECT_EQ(ping.answer["id"].toInt(), 41) << ping.plain;
    EXPECT_EQ(ping.answer["jsonrpc"].toString(), "2.0");
    EXPECT_TRUE(ping.isResult()) << ping.plain;
    // The length is that of the body on the wire, so for an enciphered answer it covers the padded
    // blocks and the pad count, not the JSON text.
    EXPECT_EQ(ping.header("Content-Length"), std::to_string(ping.response.body.length()));
    if (row.enciphered) {
        EXPECT_EQ(ping.header("X-Ca-Nonce"), ping.nonce);
        EXPECT_FALSE(ping.header("X-Ca-Timestamp").empty());
        // blocks of 8 and the pad count: nothing of the JSON text shows on the wire
        EXPECT_EQ(ping.response.body.length() % 8, 1);
        EXPECT_EQ(ping.response.body.toStdString().find("jsonrpc"), std::string::npos);
    } else {
        EXPECT_TRUE(ping.header("X-Ca-Nonce").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, ApiCipherTest,
    ::testing::Values(CipherRow{"Tea", "tea(testbed-api-cipher)", "tea(testbed-api-cipher)", true},
                      CipherRow{"TwoStepsInOrder", "TEA(a); tea(b)", "tea(a);tea(b)", true},
                      CipherRow{"PlainRequestToCipheringServer", "tea(testbed-api-cipher)", "", false},
                      CipherRow{"NoCipher", "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiWrongKeyTest, BodyUnderAnotherKeyIsAParseErrorUnderTheRightOne) {
    ApiServer server;
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ApiProbe wrongKey(server.port(), "tea(another-secret)");
    const Exchange refused = wrongKey.call("/api/util", "ping");
    // The HTTP exchange itself succeeds; the parse error travels inside the enciphered answer.
    EXPECT_EQ(refused.response.status, 200);
    EXPECT_TRUE(refused.enciphered);
    // The answer is enciphered with the server's key: the caller cannot read it.
    EXPECT_FALSE(refused.isResult());

    // Goes to the same running server, which shows that the unreadable body did not disturb it.
    ApiProbe rightKey(server.port());
    const Exchange ping = rightKey.call("/api/util", "ping");
    EXPECT_TRUE(ping.isResult()) << ping.plain;
}

// A refused request carries the server's clock; an attempt with that clock and a new nonce passes, as
// the client's own retry does.
struct FreshnessRow {
    const char* name;
    // In seconds: with --skew 300 an offset of -250 passes, while -400 and 400 are refused.
    long long clockOffset;  // of the request's timestamp, against the real clock
    // Moves only the server's clock: after a shift of 1000, a request stamped with the real time
    // looks 1000 s old and is refused.
    long long serverShift;  // "shift" command
    bool replay;            // the same nonce a second time
    bool refused;
};

void PrintTo(const FreshnessRow& row, std::ostream* out) {
    *out << row.name;
}

class ApiFreshnessTest : public ::testing::TestWithParam<FreshnessRow> {};

TEST_P(ApiFreshnessTest, RefusesStaleTimestampsAndReplays) {
    const FreshnessRow& row = GetParam();
    ApiServer server(defaultApiAccounts(), {"--skew", "300"});
    ASSERT_TRUE(server.ready()) << server.errorLine();
    if (row.serverShift != 0) {
        ASSERT_TRUE(server.command("shift " + std::to_string(row.serverShift)));
    }
    ApiProbe api(server.port());
    CallOptions options;
    options.clockOffset = row.clockOffset;
    if (row.replay) {
        // Fixed here so that both calls carry the same nonce. The first must pass, or the refusal
        // that follows would not be due to the repeat.
        options.nonce = api.newNonce();
        ASSERT_EQ(api.call("/api/util", "ping", {}, options).response.status, 200);
    }

    // Read before the call, so that together with the time afterwards it encloses the moment of
    // the answer. With a shift of 1000 the server's clock must lie between before + 998 and the
    // later time + 1002.
    const long long before = std::time(nullptr);
    const Exchange first = api.call("/api/util", "ping", {}, options);
    if (!row.refused) {
        EXPECT_EQ(first.response.status, 200);
        EXPECT_TRUE(first.isResult());
        return;
    }
    EXPECT_EQ(first.response.status, 316);
    // The refusal comes as plain text although the request was enciphered.
    EXPECT_FALSE(first.enciphered);
    const std::string reset = first.header("X-Ca-Timestamp-Reset");
    ASSERT_FALSE(reset.empty());
    const long long serverClock = std::atoll(reset.c_str());
    EXPECT_GE(serverClock, before + row.serverShift - 2);
    EXPECT_LE(serverClock, std::time(nullptr) + row.serverShift + 2);

    // Fresh options drop the old offset and nonce. After a refused timestamp the server's clock is
    // what lets the retry pass; in the NonceReplayed row the clock was right already and the new
    // nonce does it.
    CallOptions retry;
    retry.timestamp = serverClock;
    const Exchange second = api.call("/api/util", "ping", {}, retry);
    EXPECT_EQ(second.response.status, 200);
    EXPECT_TRUE(second.isResult()) << second.plain;
    // The answer's timestamp is the server's clock too; it keys the answer.
    EXPECT_LE(std::llabs(std::atoll(second.header("X-Ca-Timestamp").c_str()) - serverClock), 2);
}

INSTANTIATE_TEST_SUITE_P(Requests, ApiFreshnessTest,
                         ::testing::Values(FreshnessRow{"InTime", 0, 0, false, false},
                                           FreshnessRow{"BehindWithinSkew", -250, 0, false, false},
                                           FreshnessRow{"TooFarBehind", -400, 0, false, true},
                                           FreshnessRow{"TooFarAhead", 400, 0, false, true},
                                           FreshnessRow{"ServerClockShifted", 0, 1000, false, true},
                                           FreshnessRow{"NonceReplayed", 0, 0, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw HTTP on one blocking loopback connection.
class RawConnection {
  public:
    explicit RawConnection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Limits a blocking recv() to 5 s, so an answer that never comes fails the test instead of
        // hanging it.
        timeval limit{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            // Keeps the destructor from closing the descriptor again; a later send() or answer()
            // then fails on the invalid descriptor.
            m_fd = -1;
        }
    }
    ~RawConnection() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // True only if the whole text went out in one call. MSG_NOSIGNAL makes a closed connection a
    // plain failure instead of a SIGPIPE that would end the test program.
    bool send(const std::string& text) {
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // One answer framed by its Content-Length; empty when none came.
    std::string answer() {
        // The buffer is searched before reading, because one recv() may have brought two answers;
        // reading first would wait for bytes that are already here.
        for (;;) {
            const size_t head = m_buffer.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t at = m_buffer.find("Content-Length: ");
                // A match behind the blank line belongs to a body or to the next answer, not to
                // this head.
                if (at != std::string::npos && at < head) {
                    // 4 is the length of the blank line and 16 that of "Content-Length: "; stoul()
                    // stops at the line end. With head at 100 and a length of 40, the answer takes
                    // 144 bytes.
                    const size_t total = head + 4 + std::stoul(m_buffer.substr(at + 16));
                    if (m_buffer.size() >= total) {
                        std::string one = m_buffer.substr(0, total);
                        // What lies beyond this answer is the start of the next one and stays for
                        // the next call.
                        m_buffer.erase(0, total);
                        return one;
                    }
                }
            }
            char chunk[4096];
            const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            // A closed connection, an error and the 5 s limit all end here, and an incomplete
            // answer is not handed out.
            if (got <= 0)
                return "";
            m_buffer.append(chunk, static_cast<size_t>(got));
        }
    }

  private:
    int m_fd;
    std::string m_buffer;
};

// The length must be exact: when two requests are sent together, the second begins right behind
// the first one's body.
std::string post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ApiConnectionTest, KeepsTheConnectionAndFramesEveryAnswer) {
    // Without a cipher the requests can be written by hand and the answers searched as text.
    ApiServer server(defaultApiAccounts(), {"--cipher", ""});
    ASSERT_TRUE(server.ready()) << server.errorLine();
    RawConnection connection(server.port());
    const std::string ping = R"({"jsonrpc": "2.0", "id": 3, "method": "ping", "params": {}})";
    // Two requests written at once, then a third: three answers on the one connection.
    ASSERT_TRUE(connection.send(post("/api/util", ping) + post("/api/nowhere", ping)));
    const std::string first = connection.answer();
    EXPECT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
    EXPECT_NE(first.find(R"("id": 3)"), std::string::npos) << first;
    // Answers come in the order of the requests, and the 404 needs a Content-Length too, or
    // answer() would not find its end.
    EXPECT_EQ(connection.answer().rfind("HTTP/1.1 404 ", 0), 0u);
    ASSERT_TRUE(connection.send(post("/api/util", "{not json")));
    const std::string third = connection.answer();
    // -32700 is JSON-RPC's parse error. It arrives on the same socket, so the 404 before it did
    // not close the connection.
    EXPECT_NE(third.find(R"("code": -32700)"), std::string::npos) << third;
}

}  // namespace
}  // namespace testbed::probe
