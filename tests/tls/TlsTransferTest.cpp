/*
 * Sends application data through an established TLS session and checks what arrives, when
 * callbacks run and how often. Each test gets a fresh certificate authority, server certificate
 * and connected pair, with the handshake already done on both sides. Both filters share one
 * reactor on the test's own thread, so data moves only while a test waits in runUntil, receiveAll
 * or close. Callbacks hold references to a test's local variables, so a test has to see them
 * finish, or close the pair, before it returns.
 */
#include <gtest/gtest.h>

#include "TlsTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/tls/TlsFilter.h"

namespace {

using jx::core::Binary;
using jx::core::String;
using jx::tls::test::Issued;
using jx::tls::test::LoopbackPair;
using jx::tls::test::Outcome;
using jx::tls::test::receiveAll;
using jx::tls::test::record;
using jx::tls::test::runUntil;
using jx::tls::test::TestPki;

// Application data over an established session between two filters on one loopback connection.
class TlsTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const Issued ca = pki.makeCa("ca");
        const Issued server = pki.makeServer(ca, "server", "localhost");
        ASSERT_TRUE(pair.serverContext.setCertificate(server.certPem, server.keyPem));
        ASSERT_TRUE(pair.clientContext.setTrustAnchors(ca.certPem));
        // Matches the host name the certificate was issued for, since the client context verifies
        // the server.
        pair.client.setServerName(String("localhost"));
        ASSERT_TRUE(pair.connect());
        ASSERT_TRUE(pair.handshake());
        ASSERT_TRUE(pair.clientHandshake.value);
        ASSERT_TRUE(pair.serverHandshake.value);
    }

    // The reactor comes before the pair because the pair's destructor still runs it to finish the
    // disconnects.
    jx::async::SocketReactor reactor{10};
    TestPki pki;
    LoopbackPair pair{reactor};
};

TEST_F(TlsTransferTest, DataTravelsBothWays) {
    Outcome<bool> sent;
    pair.client.send(Binary("request"), record(sent), 2000);
    EXPECT_EQ(receiveAll(reactor, pair.server, 7), Binary("request"));
    // The data can arrive before the sender's callback has run, so the send is awaited on its own.
    ASSERT_TRUE(runUntil(reactor, [&] { return sent.done(); }));
    EXPECT_TRUE(sent.value);

    Outcome<bool> answered;
    pair.server.send(Binary("response"), record(answered), 2000);
    EXPECT_EQ(receiveAll(reactor, pair.client, 8), Binary("response"));
    ASSERT_TRUE(runUntil(reactor, [&] { return answered.done(); }));
    EXPECT_TRUE(answered.value);
}

// Many records: the callback runs once, with true, and the bytes arrive whole and in order.
TEST_F(TlsTransferTest, SendOfManyRecordsCompletesOnce) {
    const int size = 100000;
    const Binary data = jx::async::test::pattern(size);
    Outcome<bool> sent;
    pair.client.send(data, record(sent), 5000);
    EXPECT_TRUE(receiveAll(reactor, pair.server, size) == data);
    ASSERT_TRUE(runUntil(reactor, [&] { return sent.done(); }));
    EXPECT_TRUE(sent.value);
    // Closing runs the reactor until it is idle, so a second callback would have shown up before
    // the count is read.
    pair.close();
    EXPECT_EQ(sent.calls, 1);
}

TEST_F(TlsTransferTest, ReceiveReturnsAtMostItsLimitAndOneRecord) {
    const Binary data = jx::async::test::pattern(40000);
    Outcome<bool> sent;
    pair.server.send(data, record(sent), 5000);
    Outcome<Binary> small;
    pair.client.recv(10, record(small), 2000);
    ASSERT_TRUE(runUntil(reactor, [&] { return small.done(); }));
    // Ten bytes are less than the first record holds; the rest of that record must be kept for the
    // next receive, not dropped.
    EXPECT_EQ(small.value, data.sub(0, 10));
    Outcome<Binary> large;
    pair.client.recv(1 << 20, record(large), 2000);
    ASSERT_TRUE(runUntil(reactor, [&] { return large.done(); }));
    EXPECT_FALSE(large.value.isEmpty());
    // 16384 bytes is the most plain text one TLS record carries, so a receive that allows 1048576
    // still returns no more than that.
    EXPECT_LE(large.value.length(), 16384);
    Binary got = small.value + large.value;
    // Asks for what is left: if the second receive gave 16374 bytes, that is 40000 - 10 - 16374 =
    // 23616.
    got.append(receiveAll(reactor, pair.client, data.length() - got.length()));
    EXPECT_TRUE(got == data);
    ASSERT_TRUE(runUntil(reactor, [&] { return sent.done(); }));
}

// Both directions busy at once: every send overlaps a receive on each filter.
TEST_F(TlsTransferTest, OverlappingTransfersBothWaysArriveIntact) {
    const int size = 300000;
    const Binary up = jx::async::test::pattern(size);
    // Taken from seven bytes into the pattern, so the two directions do not simply carry the same
    // slice of it.
    Binary down = jx::async::test::pattern(size + 7).sub(7, size);
    Outcome<bool> upSent;
    Outcome<bool> downSent;
    pair.client.send(up, record(upSent), 10000);
    pair.server.send(down, record(downSent), 10000);
    Binary atServer;
    Binary atClient;
    bool failed = false;
    // Receives again from its own callback until enough has arrived. At no more than 16384 bytes a
    // piece, 300000 bytes take at least 19 rounds. The count is captured by value because the
    // parameter is gone when the callback runs; the filter and the buffer are references to
    // objects that outlive it.
    std::function<void(jx::tls::TlsFilter&, Binary&, int)> next = [&](jx::tls::TlsFilter& filter,
                                                                      Binary& into, int wanted) {
        filter.recv(
            1 << 20,
            [&, wanted](Binary& piece) {
                // Neither side closes during the transfer, so an empty piece can only mean an
                // error or a time-out.
                if (piece.isEmpty()) {
                    failed = true;
                    return;
                }
                into.append(piece);
                if (into.length() < wanted)
                    next(filter, into, wanted);
            },
            10000);
    };
    next(pair.server, atServer, size);
    next(pair.client, atClient, size);
    // Not an ASSERT, which would return at once and skip the close at the end while receives may
    // still be pending.
    EXPECT_TRUE(runUntil(
        reactor,
        [&] {
            return failed || (upSent.done() && downSent.done() && atServer.length() >= size &&
                              atClient.length() >= size);
        },
        20000));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(upSent.value);
    EXPECT_TRUE(downSent.value);
    EXPECT_TRUE(atServer == up);
    EXPECT_TRUE(atClient == down);
    // Receives left pending after a failure refer to this test's locals.
    pair.close();
}

TEST_F(TlsTransferTest, EmptySendAndZeroReceiveAreRefusedLater) {
    Outcome<bool> sent;
    Outcome<Binary> received;
    pair.client.send(Binary(), record(sent), 1000);
    pair.client.recv(0, record(received), 1000);
    // Neither callback may run inside its call, even though both requests can be rejected on
    // sight.
    EXPECT_FALSE(sent.done() || received.done());
    ASSERT_TRUE(runUntil(reactor, [&] { return sent.done() && received.done(); }));
    EXPECT_FALSE(sent.value);
    EXPECT_TRUE(received.value.isEmpty());
}

TEST_F(TlsTransferTest, ReceiveTimeOutEndsWithEmpty) {
    Outcome<Binary> received;
    pair.client.recv(100, record(received), 200);
    ASSERT_TRUE(runUntil(reactor, [&] { return received.done(); }));
    EXPECT_TRUE(received.value.isEmpty());
    // The expired receive no longer counts as pending, so the filter is idle without a disconnect.
    EXPECT_TRUE(pair.client.idle());
}

}  // namespace
