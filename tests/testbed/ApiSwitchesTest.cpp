// The reference API server's test switches: broken answers (also ones that are no whole HTTP answer),
// an empty target list, a refused session, and "clear" putting everything back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ApiProbe.h"
#include "ApiServer.h"
#include "targets/TargetServer.h"

namespace testbed::probe {
namespace {

using jx::core::Array;

// Sets the server's switches over its standard input while requests go to its port, and checks how
// the answers change and, for most switches, that "clear" restores them. ApiProbe reads the
// answers that are whole HTTP, and rawPing() collects plain bytes where an answer may be cut,
// malformed or very large. command() returns after the acknowledgement, so the next request
// already meets the new state. A test gets a fresh server from this fixture, so a switch left on
// does not reach the next test.
class ApiSwitchesTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running against a server that never came up.
    void SetUp() override { ASSERT_TRUE(server.ready()) << server.errorLine(); }

    Exchange ping(int id = 1) {
        CallOptions options;
        options.id = id;
        return api.call("/api/util", "ping", {}, options);
    }
    // The number of targets the session sees, or -1 when the answer holds no "items" array, as
    // with an error or a broken answer. So 0 means a proper but empty list.
    int targetCount(const std::string& session) {
        const Exchange listed = api.call("/api/app", "target.list", {{"session_id", session.c_str()}});
        const auto* items = listed.result()["items"].get<Array<Any>>();
        return items ? items->count() : -1;
    }

    // Must stay above api: members are initialized in order of declaration, and api takes its port
    // from the running server.
    ApiServer server;
    ApiProbe api{server.port()};
};

struct BreakRow {
    const char* name;
    const char* command;
    int status;
    const char* reason;
    const char* contentType;  // its start
    // The HTML page and the 500 come as plain text, while the answer with the wrong id still goes
    // through the cipher.
    bool enciphered;
    bool wrongId;  // a whole answer, but to another id
};

void PrintTo(const BreakRow& row, std::ostream* out) {
    *out << row.name;
}

// ApiSwitchesTest is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ApiBrokenAnswerTest : public ApiSwitchesTest, public ::testing::WithParamInterface<BreakRow> {};

TEST_P(ApiBrokenAnswerTest, UntilCleared) {
    const BreakRow& row = GetParam();
    ASSERT_TRUE(server.command(row.command));
    // Two requests show that the break lasts beyond the first answer, and two ids that the wrong
    // id differs from whichever was asked.
    for (int id : {5, 6}) {
        const Exchange broken = ping(id);
        EXPECT_EQ(broken.response.status, row.status);
        EXPECT_EQ(broken.response.reason.utf8(), row.reason);
        EXPECT_EQ(broken.header("Content-Type").rfind(row.contentType, 0), 0u)
            << broken.header("Content-Type");
        EXPECT_EQ(broken.enciphered, row.enciphered);
        // A wrong id comes in an otherwise good result, so only comparing ids can reject it. In
        // the other rows there must be no result at all.
        if (row.wrongId) {
            EXPECT_TRUE(broken.isResult()) << broken.plain;
            EXPECT_NE(broken.answer["id"].toInt(), id);
        } else {
            EXPECT_FALSE(broken.isResult());
        }
    }
    ASSERT_TRUE(server.command("clear"));
    const Exchange healed = ping(7);
    EXPECT_EQ(healed.response.status, 200);
    EXPECT_EQ(healed.answer["id"].toInt(), 7);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ApiBrokenAnswerTest,
    ::testing::Values(BreakRow{"HtmlPage", "break html", 200, "OK", "text/html", false, false},
                      BreakRow{"WrongId", "break id", 200, "OK", "application/json", true, true},
                      BreakRow{"Status500", "break 500", 500, "Internal Server Error", "text/plain", false,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// What arrives on a connection within waitMs of quiet, and whether the server ended it.
struct RawAnswer {
    std::string bytes;
    bool ended = false;
};

// Sends one unenciphered ping by hand and collects the bytes that come back. waitMs limits the
// quiet between chunks and starts anew with each one, so a long answer may take longer in total. A
// failed connect gives no bytes and leaves ended false.
RawAnswer rawPing(int port, int waitMs) {
    RawAnswer raw;
    const int fd = testbed::connectTo("127.0.0.1", static_cast<uint16_t>(port));
    if (fd < 0)
        return raw;
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})";
    const std::string request =
        "POST /api/util HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    testbed::sendAll(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size());
    char chunk[65536];
    pollfd p{fd, POLLIN, 0};
    // A timeout returns 0 and leaves the loop with ended still false; that is how a held
    // connection is told from a closed one.
    while (::poll(&p, 1, waitMs) > 0) {
        const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        // 0 is the server closing its side and a negative value a failed read; both count as
        // ended.
        if (r <= 0) {
            raw.ended = true;
            break;
        }
        raw.bytes.append(chunk, static_cast<size_t>(r));
    }
    ::close(fd);
    return raw;
}

// The head of an answer whose 512-byte body never comes.
constexpr char kStalledHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 512\r\n\r\n";

struct RawBreakRow {
    const char* name;
    const char* command;
    // All that comes: its start and its size.
    const char* start;
    // Counts the head too. For the stalled answer it is sizeof kStalledHead - 1, without the
    // terminating zero; the garbage has 4096 bytes and no start that could be given.
    size_t size;
};

class ApiRawBreakTest : public ApiSwitchesTest, public ::testing::WithParamInterface<RawBreakRow> {};

TEST_P(ApiRawBreakTest, AnswerIsCutOrNoHttpAndTheConnectionIsHeld) {
    const RawBreakRow& row = GetParam();
    ASSERT_TRUE(server.command(row.command));
    const RawAnswer raw = rawPing(server.port(), 500);
    EXPECT_FALSE(raw.ended) << "the connection is held for the client to end";
    // An empty start compares zero characters and so fits anything; for those rows the size and
    // the check below decide.
    EXPECT_EQ(raw.bytes.compare(0, std::string(row.start).size(), row.start), 0) << raw.bytes.substr(0, 80);
    EXPECT_EQ(raw.bytes.size(), row.size);
    // This also runs for "break hang", where no byte came: compare() at position 0 is valid on an
    // empty string, which differs from "HTTP/".
    if (*row.start == '\0') {
        EXPECT_NE(raw.bytes.compare(0, 5, "HTTP/"), 0) << "no HTTP";
    }
    ASSERT_TRUE(server.command("clear"));
    EXPECT_EQ(ping().response.status, 200);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ApiRawBreakTest,
                         ::testing::Values(RawBreakRow{"Hang", "break hang", "", 0},
                                           RawBreakRow{"Stall", "break stall", kStalledHead,
                                                       sizeof kStalledHead - 1},
                                           RawBreakRow{"Garbage", "break garbage", "", 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiSwitchesTest, HugeAnswersTenMebibytesOfBody) {
    ASSERT_TRUE(server.command("break huge"));
    const RawAnswer raw = rawPing(server.port(), 1000);
    const size_t head = raw.bytes.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(raw.bytes.substr(0, head).find("Content-Length: 10485760"), std::string::npos);
    // head is the offset of the blank line and 4 its length, so what remains is the body: 10 *
    // 1024 * 1024 = 10485760 bytes.
    EXPECT_EQ(raw.bytes.size() - head - 4, 10485760u);
}

TEST_F(ApiSwitchesTest, BreakNamingAMethodSparesTheOthers) {
    const std::string session = login(api, createClient(api, kApiAccessKey));
    ASSERT_TRUE(server.command("break 500 target.list"));
    EXPECT_EQ(ping().response.status, 200);
    // The ping passed under the same switch, so -1 here comes from the named method alone.
    EXPECT_EQ(targetCount(session), -1);
    ASSERT_TRUE(server.command("clear"));
    EXPECT_EQ(targetCount(session), 1);
}

TEST_F(ApiSwitchesTest, EmptyTargetListUntilCleared) {
    const std::string session = login(api, createClient(api, kApiAccessKey));
    ASSERT_TRUE(server.command("empty"));
    // 0 and not -1: the answer is still a valid result, only without entries.
    EXPECT_EQ(targetCount(session), 0);
    ASSERT_TRUE(server.command("clear"));
    EXPECT_EQ(targetCount(session), 1);
}

TEST_F(ApiSwitchesTest, RefusedSessionIsForgotten) {
    const std::string token = createClient(api, kApiAccessKey);
    const std::string session = login(api, token);
    const Params get{{"session_id", session.c_str()}};
    ASSERT_TRUE(server.command("refuse"));
    EXPECT_EQ(api.call("/api/account", "client.get", get).errorCode(), 101);
    // Asked twice because the session must stay unknown, not just be turned away for one request.
    EXPECT_EQ(api.call("/api/account", "client.get", get).errorCode(), 101);
    EXPECT_EQ(targetCount(session), -1);
    // Only the session went: the token logs in again, once.
    const std::string again = login(api, token);
    ASSERT_FALSE(again.empty());
    // No "clear" was sent in between: the switch was used up on the session it struck, and the new
    // one works.
    EXPECT_TRUE(api.call("/api/account", "client.get", {{"session_id", again.c_str()}}).isResult());
}

TEST_F(ApiSwitchesTest, UnknownCommandIsRefusedAndChangesNothing) {
    // An unknown word, an unknown kind of break, a shift that is no number, and an argument to a
    // command used elsewhere without one.
    for (const char* bad : {"dance", "break teapot", "shift soon", "refuse now"})
        EXPECT_FALSE(server.command(bad)) << bad;
    EXPECT_EQ(ping().response.status, 200);
}

}  // namespace
}  // namespace testbed::probe
