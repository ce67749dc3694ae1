/*
 * Runs one complete TLS session and compares the process's open descriptors and threads before and
 * after it. The certificates are made first, so the openssl child processes and their log files
 * are finished with before the first snapshot. Everything that is measured lives in the inner
 * block, where the pair goes before the reactor that it needs for closing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "TlsTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/tls/TlsContext.h"
#include "jx/tls/TlsFilter.h"

namespace {

using jx::async::test::entries;
using jx::core::Binary;
using jx::core::String;
using jx::tls::test::Issued;
using jx::tls::test::LoopbackPair;
using jx::tls::test::Outcome;
using jx::tls::test::record;
using jx::tls::test::runUntil;
using jx::tls::test::TestPki;

// A whole session, from the contexts to the close; afterwards the process holds exactly the
// descriptors and threads it held before.
TEST(TlsResourceTest, NothingIsLeftAfterTheObjectsAreGone) {
    TestPki pki;
    const Issued ca = pki.makeCa("ca");
    const Issued certificate = pki.makeServer(ca, "server", "localhost");
    ASSERT_FALSE(certificate.certPem.isEmpty());
    const std::string bundle = pki.path("bundle.pem");
    jx::tls::test::writeText(bundle, ca.certPem.utf8());

    const std::set<std::string> fdsBefore = entries("/proc/self/fd");
    const std::set<std::string> threadsBefore = jx::async::test::threadsNow();
    // Guards the comparison at the end, which would also hold between two empty sets if the
    // directory could not be listed.
    ASSERT_FALSE(fdsBefore.empty());
    {
        auto reactor = std::make_unique<jx::async::SocketReactor>(10);
        auto pair = std::make_unique<LoopbackPair>(*reactor);
        ASSERT_TRUE(pair->serverContext.setCertificate(certificate.certPem, certificate.keyPem));
        ASSERT_TRUE(pair->clientContext.loadTrustAnchors(String(bundle.c_str())));
        pair->client.setServerName(String("localhost"));
        ASSERT_TRUE(pair->connect());
        ASSERT_TRUE(pair->handshake());
        // handshake() returns true once both sides have ended, even in failure, so success is
        // checked separately.
        ASSERT_TRUE(pair->clientHandshake.value);

        Outcome<bool> sent;
        Outcome<Binary> received;
        pair->client.send(Binary("ping"), record(sent), 2000);
        pair->server.recv(100, record(received), 2000);
        ASSERT_TRUE(runUntil(*reactor, [&] { return sent.done() && received.done(); }));
        EXPECT_EQ(received.value, Binary("ping"));

        int closed = 0;
        pair->client.shutdown([&] { ++closed; });
        pair->server.shutdown([&] { ++closed; });
        ASSERT_TRUE(runUntil(*reactor, [&] { return closed == 2; }));
        // The pair's destructor disconnects both filters and drives the reactor until it is idle,
        // so the reactor must still exist here; it is destroyed at the end of the block.
        pair.reset();
        EXPECT_TRUE(jx::tls::test::runToIdle(*reactor));
    }
    EXPECT_EQ(entries("/proc/self/fd"), fdsBefore);
    EXPECT_TRUE(jx::async::test::threadsBackTo(threadsBefore));
}

}  // namespace
