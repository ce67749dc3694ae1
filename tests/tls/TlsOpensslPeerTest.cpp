/*
 * Connects the client filter to an openssl s_server process and checks that the handshake succeeds
 * only with the settings the client supports. Each row chooses the certificate, the server's
 * options and the client's anchors. After a successful handshake the client requests the server's
 * status page, reads it piece by piece until an empty receive, and looks in it for the negotiated
 * suite. Every run that gets as far as the handshake ends by disconnecting and letting the reactor
 * become idle, because callbacks refer to local objects.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TlsTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/tls/TlsContext.h"
#include "jx/tls/TlsFilter.h"

namespace {

using jx::core::Binary;
using jx::core::String;
using jx::tls::test::ChildProcess;
using jx::tls::test::ClientEnd;
using jx::tls::test::Issued;
using jx::tls::test::KeyKind;
using jx::tls::test::OpensslServer;
using jx::tls::test::Outcome;
using jx::tls::test::record;
using jx::tls::test::runToIdle;
using jx::tls::test::runUntil;
using jx::tls::test::TestPki;

// With trustIssuer false the client trusts a different CA, so the chain cannot be verified. The
// suite holds two expectations at once: whether the handshake succeeds and which name the page
// must show.
struct PeerRow {
    const char* name;
    KeyKind key;
    const char* certificateHost;
    bool trustIssuer;
    const char* options;  // s_server options, separated by spaces
    const char* suite;    // the suite the server reports; null when the handshake must fail
};

// Splits at white space, so an empty text gives no arguments at all. Quotes have no meaning here,
// and an option value cannot contain a space.
std::vector<std::string> words(const char* text) {
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string word; in >> word;)
        all.push_back(word);
    return all;
}

void PrintTo(const PeerRow& row, std::ostream* os) {
    *os << row.name;
}

// The client against a TLS server we did not write.
class TlsOpensslPeerTest : public ::testing::TestWithParam<PeerRow> {
  protected:
    jx::async::SocketReactor reactor{10};
    TestPki pki;
};

TEST_P(TlsOpensslPeerTest, ConnectsOnlyWithTheAgreedSettings) {
    const PeerRow& row = GetParam();
    const Issued ca = pki.makeCa("ca");
    const Issued other = pki.makeCa("other-ca");
    const Issued certificate = pki.makeServer(ca, "server", row.certificateHost, row.key);
    ASSERT_FALSE(certificate.certPem.isEmpty());
    ASSERT_FALSE(other.certPem.isEmpty());
    OpensslServer server(pki, certificate, words(row.options));
    // Port 0 means the server did not come up; its log is then the useful part of the failure.
    const int port = server.port();
    ASSERT_NE(port, 0) << server.log();

    jx::tls::TlsContext context;
    ASSERT_TRUE(context.setTrustAnchors(row.trustIssuer ? ca.certPem : other.certPem));
    ClientEnd client(reactor, context);
    // The client expects this name in every row, so a row with another certificateHost tests the
    // name check.
    client.filter.setServerName(String("localhost"));
    ASSERT_TRUE(client.connect(reactor, port));
    Outcome<bool> handshake;
    client.filter.handshake(record(handshake), 5000);
    // The limit of 8000 lies above the handshake's own 5000, so a silent server shows up as a
    // failed handshake and not as an expired wait.
    ASSERT_TRUE(runUntil(
        reactor, [&] { return handshake.done(); }, 8000));
    EXPECT_EQ(handshake.value, row.suite != nullptr) << server.log();

    if (handshake.value) {
        Outcome<bool> sent;
        client.filter.send(Binary("GET / HTTP/1.0\r\n\r\n"), record(sent), 3000);
        // The server closes with a close-notify after its page: the last receive ends empty.
        std::string page;
        bool ended = false;
        bool pending = false;
        // Each receive callback starts the next receive through this same object. The lambda
        // captures everything by reference, itself included, so these locals must stay alive while
        // a receive is pending.
        std::function<void()> next = [&] {
            pending = true;
            client.filter.recv(
                4096,
                [&](Binary& piece) {
                    // Cleared before next() is called, since that sets the flag again for the
                    // following receive.
                    pending = false;
                    // A failed or timed-out receive is empty as well, so ended alone does not
                    // prove that the page is complete; the text checks below do that.
                    if (piece.isEmpty()) {
                        ended = true;
                        return;
                    }
                    page += piece.toStdString();
                    next();
                },
                5000);
        };
        next();
        // Expectations are used from here on because an assertion would leave the function at
        // once, skipping the clean-up while a receive may still refer to these locals.
        EXPECT_TRUE(runUntil(
            reactor, [&] { return ended && sent.done(); }, 8000));
        EXPECT_TRUE(sent.value);
        EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page;
        EXPECT_NE(page.find(std::string("New, TLSv1.2, Cipher is ") + row.suite), std::string::npos) << page;
        // If the page never ended, the disconnect makes the outstanding receive fail, and the
        // reactor runs until that callback has come, before the variables it uses go out of scope.
        if (pending) {
            client.filter.disconnect(nullptr);
            runUntil(reactor, [&] { return !pending; });
        }
    }
    // Also reached by the rows whose handshake was refused. The filter has to be idle before it is
    // destroyed.
    client.filter.disconnect(nullptr);
    EXPECT_TRUE(runToIdle(reactor));
}

// The names given in the successful rows are the suites s_server prints. A row with empty options
// leaves the choice to the negotiation, while the -cipher and -groups rows leave the server a
// single suite or curve, or none the client accepts.
INSTANTIATE_TEST_SUITE_P(
    Rows, TlsOpensslPeerTest,
    ::testing::Values(
        // The four suites, each alone, and the client's first choice for each key type.
        PeerRow{"Rsa", KeyKind::Rsa, "localhost", true, "", "ECDHE-RSA-AES128-GCM-SHA256"},
        PeerRow{"Ecdsa", KeyKind::Ecdsa, "localhost", true, "", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        PeerRow{"RsaAes256", KeyKind::Rsa, "localhost", true, "-cipher ECDHE-RSA-AES256-GCM-SHA384",
                "ECDHE-RSA-AES256-GCM-SHA384"},
        PeerRow{"EcdsaAes256", KeyKind::Ecdsa, "localhost", true, "-cipher ECDHE-ECDSA-AES256-GCM-SHA384",
                "ECDHE-ECDSA-AES256-GCM-SHA384"},
        // The four curves, each alone.
        PeerRow{"Secp256r1", KeyKind::Rsa, "localhost", true, "-groups P-256", "ECDHE-RSA-AES128-GCM-SHA256"},
        PeerRow{"Secp384r1", KeyKind::Rsa, "localhost", true, "-groups P-384", "ECDHE-RSA-AES128-GCM-SHA256"},
        PeerRow{"Secp521r1", KeyKind::Rsa, "localhost", true, "-groups P-521", "ECDHE-RSA-AES128-GCM-SHA256"},
        PeerRow{"X25519", KeyKind::Rsa, "localhost", true, "-groups X25519", "ECDHE-RSA-AES128-GCM-SHA256"},
        // Everything else is refused.
        PeerRow{"X448Only", KeyKind::Rsa, "localhost", true, "-groups X448", nullptr},
        PeerRow{"Tls13Only", KeyKind::Rsa, "localhost", true, "-tls1_3", nullptr},
        PeerRow{
            "OtherSuitesOnly", KeyKind::Rsa, "localhost", true,
            "-cipher "
            "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-SHA256:AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256",
            nullptr},
        PeerRow{"OtherHostName", KeyKind::Rsa, "other.test", true, "", nullptr},
        PeerRow{"UntrustedCa", KeyKind::Rsa, "localhost", false, "", nullptr}),
    [](const ::testing::TestParamInfo<PeerRow>& info) { return std::string(info.param.name); });

}  // namespace
