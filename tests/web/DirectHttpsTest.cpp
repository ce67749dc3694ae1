// HTTPS through DirectHttpClient against openssl s_server, a TLS peer we did not write, with a test CA
// and server certificates made at test time.
#include <gtest/gtest.h>

#include <string>

#include "HttpClientTestSupport.h"
#include "tls/TlsTestSupport.h"

namespace {

using jx::core::String;
using jx::tls::test::Issued;
using jx::tls::test::OpensslServer;
using jx::tls::test::TestPki;
using jx::web::test::makeRequest;

// One handshake set-up and whether the exchange must succeed. The rows that must fail all expect
// status -1, so the test tells accepted from refused but not one reason for refusal from another.
struct HttpsRow {
    const char* name;
    const char* certificateHost;  // the name the server certificate carries
    const char* anchors;          // "ca": the issuing CA, "other": another CA, "missing": no such file,
                                  // "system": the system's bundle
    bool succeeds;
};

class DirectHttpsTest : public jx::web::test::DirectHttpClientFixture,
                        public ::testing::WithParamInterface<HttpsRow> {};

TEST_P(DirectHttpsTest, VerifiesTheServerAgainstTheTrustAnchorsAndTheHostName) {
    const HttpsRow& row = GetParam();
    TestPki pki;
    const Issued ca = pki.makeCa("ca");
    const Issued other = pki.makeCa("other");
    const Issued server = pki.makeServer(ca, "server", row.certificateHost);
    const std::string anchors = std::string(row.anchors);
    // For "system" no branch below matches, so this keeps its default-constructed value, the one
    // makeClient also passes when no bundle is given.
    String anchorFile;
    if (anchors == "ca")
        anchorFile = ca.certPath.c_str();
    else if (anchors == "other")
        anchorFile = other.certPath.c_str();
    else if (anchors == "missing")
        anchorFile = pki.path("no-such-bundle.pem").c_str();
    // Replaces the client that SetUp built, because the anchor file is a constructor argument.
    makeClient(kKeepAliveMs, 0, anchorFile);
    // The fixture's lookup knows only "service", while the rows turn on whether the certificate
    // carries the name "localhost".
    lookup.set("localhost", jx::core::Array<jx::net::IpAddress>{jx::web::test::kLoopback});

    OpensslServer peer(pki, server, {});
    const int port = peer.port();
    ASSERT_GT(port, 0) << peer.log();
    const String hostPort(("localhost:" + std::to_string(port)).c_str());
    const auto done = finish(start(hostPort, makeRequest("GET", "/"), kTimeoutMs, true));
    // A refused peer must still be reported through the callback, and just once.
    EXPECT_EQ(done.calls, 1);
    if (row.succeeds) {
        EXPECT_EQ(done.response.status, 200) << peer.log();
        EXPECT_NE(done.response.body.toStdString().find("TLSv1.2"), std::string::npos);
    } else {
        EXPECT_EQ(done.response.status, -1);
    }
}

// The first row is the one that works. Each later row changes one thing in it, the certificate's
// host or the anchors, so a failure there comes down to that one check.
INSTANTIATE_TEST_SUITE_P(
    Peers, DirectHttpsTest,
    ::testing::Values(HttpsRow{"TrustedCaAndName", "localhost", "ca", true},
                      HttpsRow{"CertificateForAnotherHost", "elsewhere.test", "ca", false},
                      HttpsRow{"UntrustedCa", "localhost", "other", false},
                      HttpsRow{"UnreadableBundle", "localhost", "missing", false},
                      HttpsRow{"SystemBundleDoesNotKnowTheTestCa", "localhost", "system", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
