#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "TlsTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/tls/TlsFilter.h"

namespace {

using jx::core::String;
using jx::tls::test::Issued;
using jx::tls::test::LoopbackPair;
using jx::tls::test::TestPki;

enum class Trust { IssuingCa, OtherCa, Nothing };

// How the client is set up against a server whose certificate names certificateHost.
struct HandshakeRow {
    const char* name;
    const char* certificateHost;
    Trust trust;
    const char* serverName;
    bool verify;
    bool succeeds;
};

void PrintTo(const HandshakeRow& row, std::ostream* os) {
    *os << row.name;
}

// Both ends are filters over one loopback connection; a failing client check fails both handshakes.
class TlsHandshakeTest : public ::testing::TestWithParam<HandshakeRow> {
  protected:
    jx::async::SocketReactor reactor{10};
    TestPki pki;
};

TEST_P(TlsHandshakeTest, ClientChecksTheServerCertificate) {
    const HandshakeRow& row = GetParam();
    const Issued ca = pki.makeCa("ca");
    const Issued other = pki.makeCa("other-ca");
    const Issued server = pki.makeServer(ca, "server", row.certificateHost);
    ASSERT_FALSE(server.certPem.isEmpty());
    ASSERT_FALSE(other.certPem.isEmpty());

    LoopbackPair pair(reactor);
    ASSERT_TRUE(pair.serverContext.setCertificate(server.certPem, server.keyPem));
    if (row.trust != Trust::Nothing) {
        const jx::core::String& anchor = row.trust == Trust::IssuingCa ? ca.certPem : other.certPem;
        ASSERT_TRUE(pair.clientContext.setTrustAnchors(anchor));
    }
    pair.clientContext.setVerify(row.verify);
    pair.client.setServerName(String(row.serverName));
    ASSERT_TRUE(pair.connect());

    ASSERT_TRUE(pair.handshake());
    EXPECT_EQ(pair.clientHandshake.calls, 1);
    EXPECT_EQ(pair.clientHandshake.value, row.succeeds);
    EXPECT_EQ(pair.serverHandshake.value, row.succeeds);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TlsHandshakeTest,
    ::testing::Values(HandshakeRow{"Matching", "localhost", Trust::IssuingCa, "localhost", true, true},
                      HandshakeRow{"OtherHostName", "other.test", Trust::IssuingCa, "localhost", true, false},
                      HandshakeRow{"UntrustedCa", "localhost", Trust::OtherCa, "localhost", true, false},
                      // Verifying with nothing to verify against must fail, not skip the check.
                      HandshakeRow{"NoTrustAnchors", "localhost", Trust::Nothing, "localhost", true, false},
                      // Without a name the chain alone would be checked, not whose certificate it is.
                      HandshakeRow{"NoServerName", "localhost", Trust::IssuingCa, "", true, false},
                      HandshakeRow{"VerifyTurnedOff", "other.test", Trust::OtherCa, "localhost", false,
                                   true}),
    [](const ::testing::TestParamInfo<HandshakeRow>& info) { return std::string(info.param.name); });

}  // namespace
