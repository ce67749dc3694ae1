#include "tunnel_client/client/SessionClient.h"

#include <gtest/gtest.h>

#include <set>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"

namespace tunnel::test {
namespace {

using jx::core::String;
using jx::core::Timer;

// Comparing the full set of names makes a surplus field fail as well as a missing one.
std::set<std::string> keysOf(const Dict& d) {
    std::set<std::string> keys;
    for (const auto& entry : d)
        keys.insert(entry.first.utf8());
    return keys;
}

// A session as its subclass sees it: what it reports and what reaches it goes to the test's hooks. The
// session's own handling of an opened and a closed connection stays in place.
class WatchedSession : public SessionClient {
  public:
    using SessionClient::SessionClient;

    std::function<void(const Dict&)> onLogin;
    std::function<void(const Error&)> onError;
    std::function<void()> onOpened;
    std::function<void()> onClosed;

  protected:
    void loggedIn(const Dict& result) override {
        if (onLogin)
            onLogin(result);
    }
    void sessionFailed(const Error& error) override {
        if (onError)
            onError(error);
    }
    void connectionOpened() override {
        if (onOpened)
            onOpened();
        SessionClient::connectionOpened();
    }
    void connectionClosed() override {
        if (onClosed)
            onClosed();
        SessionClient::connectionClosed();
    }
};

class SessionClientTest : public ::testing::Test {
  protected:
    void TearDown() override {
        client.reset();
        Timer::resetTestClock();
    }
    void start(const jx::net::SocketAddress& address) {
        client = std::make_unique<WatchedSession>(&selector, address, info);
        client->onLogin = [this](const Dict&) { ++logins; };
        client->onError = [this](const Error& e) { errors.push_back(e); };
    }

    jx::net::SocketEventSelector selector{1000};
    FakeNode node{&selector};
    LoginInfo info{"tok", "1.0"};
    std::unique_ptr<WatchedSession> client;
    int logins = 0;
    std::vector<Error> errors;
};

TEST_F(SessionClientTest, LogsInWithTwoCalls) {
    serveLogin(node);
    start(node.address());
    ASSERT_TRUE(pumpUntil(selector, [&] { return logins == 1; }));
    EXPECT_TRUE(client->isLoggedIn());
    ASSERT_EQ(node.requests.size(), 2u);
    EXPECT_EQ(keysOf(node.requests[0]), (std::set<std::string>{"@", "method"}));
    EXPECT_EQ(text(node.requests[0]["method"]), "zero_make");
    const Dict& login = node.requests[1];
    EXPECT_EQ(keysOf(login), (std::set<std::string>{"@", "client_token", "client_type", "client_version",
                                                    "method", "zero_key"}));
    EXPECT_EQ(text(login["method"]), "zero_login");
    EXPECT_EQ(text(login["client_token"]), "tok");
    EXPECT_EQ(text(login["client_type"]), "ios");
    EXPECT_EQ(text(login["client_version"]), "1.0");
    // The key must be built from the id that the node returned for the first call, here z1.
    EXPECT_EQ(text(login["zero_key"]), SessionClient::loginKey(info, "z1").utf8());
    EXPECT_TRUE(errors.empty());
}

TEST_F(SessionClientTest, LoginKeyCoversEveryPartWithoutSeparator) {
    EXPECT_EQ(SessionClient::loginKey(LoginInfo{"tok", "1.0"}, "z").utf8(),
              "e162f7ba03652b428d664f30f08555f9");
    const String base = SessionClient::loginKey(LoginInfo{"tok", "1.0"}, "z");
    struct Row {
        LoginInfo info;
        const char* zeroId;
    };
    // Each row changes one input, except the last, which moves the k from the token to the
    // version. Side by side both read tok1.0, so the keys can differ only if token and version do
    // not directly follow each other in what the key is made from.
    const Row changed[] = {
        {{"tok2", "1.0"}, "z"}, {{"tok", "1.1"}, "z"}, {{"tok", "1.0"}, "y"}, {{"to", "k1.0"}, "z"}};
    for (const Row& row : changed) {
        EXPECT_NE(SessionClient::loginKey(row.info, row.zeroId), base) << row.info.clientToken.utf8();
    }
}

TEST_F(SessionClientTest, MissingZeroIdLogsInWithEmptyOne) {
    serveLogin(node);
    // Replaces the handler that serveLogin() has just installed, so it must come after that call.
    // An answer without zero_id is treated as an empty id, not as an error.
    node.handlers["zero_make"] = [](const Dict&) { return Dict{}; };
    start(node.address());
    ASSERT_TRUE(pumpUntil(selector, [&] { return logins == 1; }));
    EXPECT_EQ(text(node.requests[1]["zero_key"]), SessionClient::loginKey(info, "").utf8());
}

TEST_F(SessionClientTest, RefusalsArePassedOn) {
    struct Row {
        const char* method;
        int code;
        const char* message;
    };
    const Row rows[] = {{"zero_make", 7, "bad"}, {"zero_login", 403, "wrong key"}};
    for (const Row& row : rows) {
        errors.clear();
        // Puts both good handlers back in each round. Without this, the zero_make refusal of the
        // first row would still be active and the second row would never get to zero_login.
        serveLogin(node);
        node.handlers[row.method] = [&row](const Dict&) {
            return Dict{{"error_code", Binary(std::to_string(row.code))}, {"error_msg", Binary(row.message)}};
        };
        start(node.address());
        ASSERT_TRUE(pumpUntil(selector, [&] { return !errors.empty(); })) << row.method;
        EXPECT_EQ(errors[0].code, row.code);
        EXPECT_EQ(errors[0].message.utf8(), row.message);
        EXPECT_EQ(logins, 0);
        // Ends this client before the next round starts another one on the same node.
        client.reset();
    }
}

TEST_F(SessionClientTest, RefusedConnectionReportsMinusOne) {
    jx::net::SocketAddress closed;
    {
        FakeNode gone(&selector);
        closed = gone.address();
    }
    start(closed);
    bool opened = false;
    client->onOpened = [&] { opened = true; };  // must never run
    ASSERT_TRUE(pumpUntil(
        selector, [&] { return !errors.empty(); }, 1000));
    EXPECT_EQ(errors[0].code, -1);
    EXPECT_TRUE(errors[0].message.isEmpty());
    EXPECT_FALSE(opened);
}

TEST_F(SessionClientTest, SilentNodeTimesOutAfterFourSeconds) {
    start(node.address());
    // No handler is installed, so the node records the first call and never replies.
    ASSERT_TRUE(pumpUntil(selector, [&] { return node.requests.size() == 1; }));
    // 3900 ms stays under the four seconds and leaves 100 ms for real time spent pumping. The
    // further 200 ms make 4100 and pass the limit.
    Timer::advanceTestClock(3900);
    pumpFor(selector, 50);
    EXPECT_TRUE(errors.empty());
    Timer::advanceTestClock(200);
    ASSERT_TRUE(pumpUntil(
        selector, [&] { return !errors.empty(); }, 2000));
    EXPECT_EQ(errors[0].code, -1);
}

TEST_F(SessionClientTest, CloseAfterLoginIsNotAnError) {
    serveLogin(node);
    start(node.address());
    ASSERT_TRUE(pumpUntil(selector, [&] { return logins == 1; }));
    bool closed = false;
    client->onClosed = [&] { closed = true; };
    node.abort();
    ASSERT_TRUE(pumpUntil(selector, [&] { return closed; }));
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace tunnel::test
