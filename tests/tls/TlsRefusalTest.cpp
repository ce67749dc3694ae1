/*
 * Checks calls on a TLS filter that are refused instead of started. The fixture begins a client
 * handshake against a peer that sends nothing, so it stays under way while each table row makes
 * one more call on the same filter. Callbacks write into Outcome objects, and a refusal shows up
 * only once the test drives the reactor, which is how a late refusal is told from an immediate
 * one. Two separate tests cover a zero handshake time-out and a filter that has no inner stream.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "TlsTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"
#include "jx/tls/TlsContext.h"
#include "jx/tls/TlsFilter.h"

namespace {

using jx::core::Binary;
using jx::tls::TlsContext;
using jx::tls::TlsFilter;
using jx::tls::test::Outcome;
using jx::tls::test::record;
using jx::tls::test::runToIdle;
using jx::tls::test::runUntil;

// A call that cannot start: its failure value arrives later through the reactor, never inside the call.
struct RefusalRow {
    const char* name;
    // One call on a client filter whose handshake is under way (the peer stays silent).
    void (*call)(TlsFilter& filter, Outcome<bool>& flag, Outcome<Binary>& data);
    // The callback ran once, with the failure value.
    bool (*failed)(const Outcome<bool>& flag, const Outcome<Binary>& data);
};

void PrintTo(const RefusalRow& row, std::ostream* os) {
    *os << row.name;
}

// The count has to be checked along with the value: an Outcome starts with value false, so a
// callback that never ran would otherwise look like a refusal. The same holds for the empty data
// in dataEmpty.
bool flagFalse(const Outcome<bool>& flag, const Outcome<Binary>&) {
    return flag.calls == 1 && !flag.value;
}

bool dataEmpty(const Outcome<bool>&, const Outcome<Binary>& data) {
    return data.calls == 1 && data.value.isEmpty();
}

class TlsRefusalTest : public ::testing::TestWithParam<RefusalRow> {
  protected:
    void SetUp() override {
        // Verification is not the subject here; nothing will be verified.
        context.setVerify(false);
        ASSERT_TRUE(jx::async::test::connectPair(reactor, socket, peer));
        filter.handshake(record(handshake), 5000);
    }
    void TearDown() override {
        // The disconnect ends the handshake that is still pending. Its callback writes into the
        // handshake member, so the reactor must run it before the fixture is destroyed; a count of
        // 1 shows it was neither lost nor repeated.
        filter.disconnect(nullptr);
        EXPECT_TRUE(runToIdle(reactor));
        EXPECT_EQ(handshake.calls, 1);
    }

    // Declaration order matters: the socket points to the reactor, and the filter to the socket
    // and the context, so each must outlive the one built on it.
    jx::async::SocketReactor reactor{10};
    TlsContext context;
    jx::async::TcpSocket socket{&reactor};
    jx::net::Socket peer;
    TlsFilter filter{&socket, &context, TlsFilter::kClient};
    Outcome<bool> handshake;
};

TEST_P(TlsRefusalTest, FailsLaterThroughTheReactor) {
    Outcome<bool> flag;
    Outcome<Binary> data;
    GetParam().call(filter, flag, data);
    // A row reports through just one of the two outcomes, so the sum covers whichever it uses.
    EXPECT_EQ(flag.calls + data.calls, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return flag.done() || data.done(); }));
    EXPECT_TRUE(GetParam().failed(flag, data));
    // The refused call leaves the first handshake pending; it neither ends nor replaces it.
    EXPECT_FALSE(handshake.done());
}

INSTANTIATE_TEST_SUITE_P(Calls, TlsRefusalTest,
                         ::testing::Values(RefusalRow{"ReceiveBeforeTheHandshake",
                                                      [](TlsFilter& f, Outcome<bool>&, Outcome<Binary>& d) {
                                                          f.recv(10, record(d), 1000);
                                                      },
                                                      dataEmpty},
                                           RefusalRow{"SendBeforeTheHandshake",
                                                      [](TlsFilter& f, Outcome<bool>& b, Outcome<Binary>&) {
                                                          f.send(Binary("x"), record(b), 1000);
                                                      },
                                                      flagFalse},
                                           RefusalRow{"SecondHandshake",
                                                      [](TlsFilter& f, Outcome<bool>& b, Outcome<Binary>&) {
                                                          f.handshake(record(b), 1000);
                                                      },
                                                      flagFalse}),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(TlsFilterRefusalTest, AZeroHandshakeTimeOutIsRefused) {
    jx::async::SocketReactor reactor(10);
    TlsContext context;
    context.setVerify(false);
    jx::async::TcpSocket socket(&reactor);
    jx::net::Socket peer;
    ASSERT_TRUE(jx::async::test::connectPair(reactor, socket, peer));
    TlsFilter filter(&socket, &context, TlsFilter::kClient);
    Outcome<bool> result;
    filter.handshake(record(result), 0);
    EXPECT_FALSE(result.done());
    ASSERT_TRUE(runUntil(reactor, [&] { return result.done(); }));
    EXPECT_FALSE(result.value);
    // Nothing was written to the peer, so the refusal comes before the first handshake message
    // goes out.
    EXPECT_TRUE(jx::async::test::readAll(peer, 50).isEmpty());
    EXPECT_TRUE(filter.idle());
    socket.disconnect(nullptr);
    EXPECT_TRUE(runToIdle(reactor));
}

TEST(TlsFilterRefusalTest, WithoutInnerStreamThereIsNoReactor) {
    TlsContext context;
    TlsFilter filter(nullptr, &context, TlsFilter::kClient);
    EXPECT_EQ(filter.reactor(), nullptr);
    EXPECT_FALSE(filter.setReactor(nullptr));
    bool called = false;
    // With no reactor to deliver a later result, the callback is not run at all, and the filter
    // stays idle.
    filter.handshake([&](bool) { called = true; }, 1000);
    EXPECT_FALSE(called);
    EXPECT_TRUE(filter.idle());
}

}  // namespace
