#include "jx/async/StaticNameLookup.h"

#include <gtest/gtest.h>

#include <vector>

#include "AsyncTestSupport.h"
#include "jx/async/SocketReactor.h"

namespace {

using jx::async::SocketReactor;
using jx::async::StaticNameLookup;
using jx::core::Array;
using jx::core::String;
using jx::net::IpAddress;

const IpAddress kA(0x0A000001u);
const IpAddress kB(0x0A000002u);
const IpAddress kC(0x0A000003u);

class StaticNameLookupTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_TRUE(jx::async::test::runToIdle(reactor)); }

    // Looks the host up and drives the reactor until the answer is in; the answer never comes inside
    // lookup() itself.
    Array<IpAddress> ask(const char* host) {
        int calls = 0;
        Array<IpAddress> answer;
        lookup.lookup(String(host), [&](const Array<IpAddress>& addresses) {
            answer = addresses;
            ++calls;
        });
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(jx::async::test::runToIdle(reactor));
        EXPECT_EQ(calls, 1);
        return answer;
    }

    SocketReactor reactor{10};
    StaticNameLookup lookup{&reactor};
};

TEST_F(StaticNameLookupTest, AnswersTheTableEntryInOrder) {
    lookup.set(String("api.example"), Array<IpAddress>{kB, kA});
    EXPECT_EQ(ask("api.example"), (Array<IpAddress>{kB, kA}));
}

TEST_F(StaticNameLookupTest, UnknownHostIsAnsweredWithNoAddress) {
    EXPECT_TRUE(ask("nowhere.example").isEmpty());
}

TEST_F(StaticNameLookupTest, SetReplacesAndNamesDifferingInCaseAreDifferent) {
    lookup.set(String("host"), Array<IpAddress>{kA});
    lookup.set(String("host"), Array<IpAddress>{kC});
    lookup.set(String("HOST"), Array<IpAddress>{kB});
    EXPECT_EQ(ask("host"), Array<IpAddress>{kC});
    EXPECT_EQ(ask("HOST"), Array<IpAddress>{kB});
    EXPECT_TRUE(ask("Host").isEmpty());
}

TEST_F(StaticNameLookupTest, RemoveAndClearForgetEntries) {
    lookup.set(String("a"), Array<IpAddress>{kA});
    lookup.set(String("b"), Array<IpAddress>{kB});
    lookup.remove(String("a"));
    lookup.remove(String("missing"));
    EXPECT_TRUE(ask("a").isEmpty());
    EXPECT_EQ(ask("b"), Array<IpAddress>{kB});
    lookup.clear();
    EXPECT_TRUE(ask("b").isEmpty());
}

// The answer is the table as it was at the lookup, not when it is delivered.
TEST_F(StaticNameLookupTest, AnswerIsACopyTakenAtTheLookup) {
    lookup.set(String("h"), Array<IpAddress>{kA});
    Array<IpAddress> answer;
    lookup.lookup(String("h"), [&](const Array<IpAddress>& addresses) { answer = addresses; });
    lookup.set(String("h"), Array<IpAddress>{kB});
    EXPECT_TRUE(jx::async::test::runToIdle(reactor));
    EXPECT_EQ(answer, Array<IpAddress>{kA});
}

TEST_F(StaticNameLookupTest, EmptyCallbackOrNoReactorDoesNothing) {
    lookup.lookup(String("h"), nullptr);
    EXPECT_TRUE(reactor.idle());
    StaticNameLookup detached(nullptr);
    bool called = false;
    detached.lookup(String("h"), [&](const Array<IpAddress>&) { called = true; });
    reactor.runOnce(0);
    EXPECT_FALSE(called);
}

}  // namespace
