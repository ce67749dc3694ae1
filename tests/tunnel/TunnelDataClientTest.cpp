#include "tunnel_client/client/TunnelDataClient.h"

#include <gtest/gtest.h>

#include <set>

#include "TunnelTestSupport.h"
#include "jx/core/Timer.h"
#include "tunnel_client/client/IDownstream.h"
#include "tunnel_client/engine/TunnelCore.h"

namespace tunnel::test {
namespace {

using jx::core::Timer;

// The tunnel core behind the connection, on the test clock.
class CoreDownstream : public IDownstream {
  public:
    bool open() { return core.open("t", Timer::now()); }
    void reset() { core.reset(); }
    void setUpstream(IUpstream* upstream) { core.setUpstream(upstream, Timer::now()); }
    bool receive(const Binary& packet) override { return core.receive(packet, Timer::now()); }
    void upstreamDrained() override { core.upstreamDrained(); }

    TunnelCore core;
};

// Lets a test compare a request's whole key set, so that an unexpected extra field fails as well
// as a missing one.
std::set<std::string> keysOf(const Dict& d) {
    std::set<std::string> keys;
    for (const auto& entry : d)
        keys.insert(entry.first.utf8());
    return keys;
}

Binary raw(std::initializer_list<int> bytes) {
    Binary b;
    for (int x : bytes)
        b.append(static_cast<uint8_t>(x));
    return b;
}

class TunnelDataClientTest : public ::testing::Test {
  protected:
    void SetUp() override { serveLogin(node); }
    // The client goes first, while the selector and node it was built on still exist. The test
    // clock is static and would otherwise carry over into the next test.
    void TearDown() override {
        client.reset();
        Timer::resetTestClock();
    }
    // A new client is built before an old one in the pointer is destroyed, so tests that loop
    // reset it first.
    void create(int64_t targetId, bool fast = false) {
        client = std::make_unique<TunnelDataClient>(&selector, node.address(), LoginInfo{"tok", "1"},
                                                    targetId, fast);
        wire();
    }
    void attach(const TunnelInfo& info) {
        client =
            std::make_unique<TunnelDataClient>(&selector, node.address(), LoginInfo{"tok", "1"}, info, false);
        wire();
    }
    // Runs before the selector is pumped again, so the events it delivers reach the records.
    void wire() {
        client->onOpened = [this](const TunnelInfo& info) { opened.push_back(info); };
        client->onError = [this](const Error& e) { errors.push_back(e); };
        client->onClosed = [this] { ++closed; };
        client->onSilence = [this] { ++silences; };
    }
    bool waitOpen() {
        return pumpUntil(selector, [this] { return !opened.empty(); });
    }
    // Makes the client the tunnel's upstream, as the bind service does.
    void bind() {
        // An ASSERT in a helper leaves only the helper: after a failed open() the calling test
        // goes on with nothing bound.
        ASSERT_TRUE(downstream.open());
        client->setDownstream(&downstream);
        downstream.setUpstream(client.get());
    }
    // Lets `ms` of test time pass in steps of 500 ms, ticking the client like its owner does.
    void elapse(int ms) {
        // The pump gives the sockets real cycles between ticks. A value that is no multiple of 500
        // rounds up: 700 would advance 1000 ms.
        for (int t = 0; t < ms; t += 500) {
            Timer::advanceTestClock(500);
            client->tick();
            pumpFor(selector, 10);
        }
    }

    jx::net::SocketEventSelector selector{1000};
    FakeNode node{&selector};
    CoreDownstream downstream;
    std::unique_ptr<TunnelDataClient> client;
    std::vector<TunnelInfo> opened;
    std::vector<Error> errors;
    int closed = 0;
    int silences = 0;
};

TEST_F(TunnelDataClientTest, CreateSendsTargetAndOpens) {
    create(-12);
    ASSERT_TRUE(waitOpen());
    const Dict& request = node.requests.back();
    EXPECT_EQ(keysOf(request), (std::set<std::string>{"@", "method", "target_id"}));
    EXPECT_EQ(text(request["method"]), "tunnel_create");
    // The id travels as decimal text, sign included, and is a number again in TunnelInfo.
    EXPECT_EQ(text(request["target_id"]), "-12");
    EXPECT_EQ(opened[0].tunnelId.utf8(), "t-1");
    EXPECT_EQ(opened[0].targetId, -12);
    EXPECT_TRUE(client->isOpen());
}

TEST_F(TunnelDataClientTest, CreateWithoutTunnelIdOpensWithEmptyId) {
    // The node still adds "@" to the empty answer, so the client does get a reply, just one with
    // no tunnel_id.
    node.handlers["tunnel_create"] = [](const Dict&) { return Dict{}; };
    create(5);
    ASSERT_TRUE(waitOpen());
    EXPECT_TRUE(opened[0].tunnelId.isEmpty());
}

TEST_F(TunnelDataClientTest, AttachSendsTunnelAndTarget) {
    attach(TunnelInfo{"t-9", 12345});
    ASSERT_TRUE(waitOpen());
    const Dict& request = node.requests.back();
    EXPECT_EQ(keysOf(request), (std::set<std::string>{"@", "method", "target_id", "tunnel_id"}));
    EXPECT_EQ(text(request["method"]), "tunnel_attach");
    EXPECT_EQ(text(request["tunnel_id"]), "t-9");
    EXPECT_EQ(text(request["target_id"]), "12345");
    // serveLogin() answers an attach with no fields, so this id can only come from the TunnelInfo
    // passed in.
    EXPECT_EQ(opened[0].tunnelId.utf8(), "t-9");
}

TEST_F(TunnelDataClientTest, RefusedCreateOrAttachFails) {
    struct Row {
        const char* method;
        int code;
    };
    for (const Row& row : {Row{"tunnel_create", 500}, Row{"tunnel_attach", 201}}) {
        errors.clear();
        // Captures row by reference, which holds because the list outlives the loop and the client
        // is gone before the next round.
        node.handlers[row.method] = [&row](const Dict&) {
            return Dict{{"error_code", Binary(std::to_string(row.code))}};
        };
        if (std::string(row.method) == "tunnel_create") {
            create(1);
        } else {
            attach(TunnelInfo{"gone", 1});
        }
        ASSERT_TRUE(pumpUntil(selector, [&] { return !errors.empty(); })) << row.method;
        EXPECT_EQ(errors[0].code, row.code);
        EXPECT_EQ(client->state(), TunnelDataClient::State::Closed);
        EXPECT_TRUE(opened.empty());
        client.reset();
    }
}

// A node that sends its answer one byte a second restarts the 4 s idle limit with every byte; the
// opening as a whole still ends at its deadline, once, and a later complete answer opens nothing.
TEST_F(TunnelDataClientTest, ADrippedAnswerMissesTheOpeningDeadline) {
    struct Row {
        const char* method;
        bool attach;
    };
    for (const Row& row :
         {Row{"zero_make", false}, Row{"tunnel_create", false}, Row{"tunnel_attach", true}}) {
        errors.clear();
        node.drip = {row.method};
        if (row.attach) {
            attach(TunnelInfo{"t-9", 1});
        } else {
            create(1);
        }
        ASSERT_TRUE(pumpUntil(selector, [&] { return node.count(row.method) == 1; })) << row.method;
        int elapsedMs = 0;
        for (; elapsedMs < 20000 && node.dripByte(); elapsedMs += 1000) {
            pumpFor(selector, 10);
            if (elapsedMs < TunnelDataClient::kOpenDeadlineMs) {
                EXPECT_TRUE(errors.empty()) << row.method << " failed early, at " << elapsedMs << " ms";
            }
            Timer::advanceTestClock(1000);
            client->tick();
        }
        pumpFor(selector, 30);
        ASSERT_EQ(errors.size(), 1u) << row.method;
        EXPECT_EQ(errors[0].code, -1);
        EXPECT_EQ(errors[0].message.utf8(), TunnelDataClient::kOpenTimedOut);
        EXPECT_EQ(client->state(), TunnelDataClient::State::Closed);
        EXPECT_TRUE(pumpUntil(selector, [&] { return node.closed; }))
            << "the connection ends at the deadline";
        EXPECT_TRUE(opened.empty()) << row.method;
        client.reset();
        node.closed = false;
    }
}

TEST_F(TunnelDataClientTest, SendsOnlyWhileOpen) {
    const Binary packet = raw({2, 3, 0, 0, 0, 0, 7, 0});
    create(1);
    // Sent too early, so it must be dropped rather than queued: the count of 1 at the end would be
    // 2 if it were kept.
    client->send(packet);
    ASSERT_TRUE(waitOpen());
    client->send(packet);
    ASSERT_TRUE(pumpUntil(selector, [&] { return node.data.size() == 1; }));
    EXPECT_EQ(node.data[0], packet);
    node.abort();
    ASSERT_TRUE(pumpUntil(selector, [&] { return closed == 1; }));
    client->send(packet);
    pumpFor(selector, 30);
    EXPECT_EQ(node.data.size(), 1u);
    // A connection ended by the node reports onClosed alone; it is neither silence nor an error.
    EXPECT_EQ(silences, 0);
    EXPECT_TRUE(errors.empty());
}

TEST_F(TunnelDataClientTest, SilenceLimits) {
    struct Row {
        const char* name;
        bool fast;
        Binary nodePacket;  // what the node sends every period
        int periodMs;
        bool lost;
    };
    // Two type bytes and a four-byte sequence make the six bytes of an acknowledgement. The last
    // row stops one short, so although it arrives every second the client still counts as hearing
    // nothing.
    const Binary ack = raw({1, 1, 0xFF, 0xFF, 0xFF, 0xFF});
    const Row rows[] = {
        {"fast mode, acknowledgements every 3 s", true, ack, 3000, true},
        {"normal mode, acknowledgements every 3 s", false, ack, 3000, false},
        {"5 bytes are no acknowledgement", false, raw({1, 1, 0, 0, 0}), 1000, true},
    };
    for (const Row& row : rows) {
        opened.clear();
        closed = silences = 0;
        create(1, row.fast);
        ASSERT_TRUE(waitOpen()) << row.name;
        bind();
        // At most four rounds with a 3000 ms period and twelve with 1000 ms; a loss ends the loop
        // early. So normal mode bears 3 s between acknowledgements, but not 12 s without one.
        for (int elapsed = 0; elapsed < 12000 && closed == 0; elapsed += row.periodMs) {
            node.sendData(row.nodePacket);
            pumpFor(selector, 20);
            elapse(row.periodMs);
        }
        pumpFor(selector, 30);
        EXPECT_EQ(closed, row.lost ? 1 : 0) << row.name;
        EXPECT_EQ(silences, row.lost ? 1 : 0) << row.name;
        EXPECT_EQ(client->isOpen(), !row.lost) << row.name;
        // The downstream was given a plain pointer to the client, so it is unhooked before the
        // client is destroyed, and reset before bind() opens it again for the next row.
        downstream.setUpstream(nullptr);
        downstream.reset();
        client.reset();
    }
}

TEST_F(TunnelDataClientTest, FastModeLosesTunnelAfterAboutTwoSeconds) {
    create(1, true);
    ASSERT_TRUE(waitOpen());
    bind();
    node.sendData(raw({1, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
    pumpFor(selector, 20);
    // Three steps of 500 ms stay below the limit; the next three bring the total to 3 s.
    elapse(1500);
    EXPECT_EQ(closed, 0);
    // The limit runs out at 2 s; the abortive close is noticed on the next selector delivery or tick.
    elapse(1500);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(silences, 1);
}

}  // namespace
}  // namespace tunnel::test
