/*
 * Checks which PEM texts a TLS context accepts as trust anchors or as its own certificate, and
 * what remains after a failed load. The fixture issues fresh certificates for each test, including
 * a CA the parser cannot read. The bundle rows go through both ways of loading, as text and from a
 * file, and the two have to agree.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "TlsTestSupport.h"
#include "jx/tls/TlsContext.h"

namespace {

using jx::core::String;
using jx::tls::TlsContext;
using jx::tls::test::Issued;
using jx::tls::test::KeyKind;
using jx::tls::test::TestPki;

// Certificates every row can draw on: a CA the parser reads and one it cannot (Ed25519).
class TlsContextTest : public ::testing::Test {
  protected:
    // Without these checks a certificate that was never generated would be an empty text, and the
    // rows that expect a refusal would pass for the wrong reason.
    void SetUp() override {
        ca = pki.makeCa("ca");
        unreadable = pki.makeCa("ed-ca", KeyKind::Ed25519);
        ASSERT_FALSE(ca.certPem.isEmpty());
        ASSERT_FALSE(unreadable.certPem.isEmpty());
    }

    TestPki pki;
    Issued ca;
    Issued unreadable;
};

// A new context verifies but trusts nobody, so a client using it fails its handshake until anchors
// are loaded or verification is turned off.
TEST_F(TlsContextTest, IsSeededAndVerifiesByDefault) {
    TlsContext context;
    EXPECT_TRUE(context.isReady());
    EXPECT_TRUE(context.verify());
    EXPECT_FALSE(context.hasTrustAnchors());
}

// The text is a function because the rows are created when the tests are registered, before SetUp
// has issued any certificate. Only lambdas without captures convert to this pointer type.
struct AnchorRow {
    const char* name;
    String (*text)(const Issued& ca, const Issued& unreadable);
    bool loaded;
};

void PrintTo(const AnchorRow& row, std::ostream* os) {
    *os << row.name;
}

// Adds the row parameter to the plain fixture, so the bundle test shares its certificates.
class TlsContextAnchorTest : public TlsContextTest, public ::testing::WithParamInterface<AnchorRow> {};

TEST_P(TlsContextAnchorTest, LoadsWhenOneCertificateParses) {
    const AnchorRow& row = GetParam();
    const String text = row.text(ca, unreadable);
    TlsContext fromText;
    // The return value and the stored state are checked separately, since either could be wrong
    // alone.
    EXPECT_EQ(fromText.setTrustAnchors(text), row.loaded);
    EXPECT_EQ(fromText.hasTrustAnchors(), row.loaded);

    // The constructor has no return value, so hasTrustAnchors() is the only sign of whether the
    // file was loaded.
    const std::string file = pki.path("bundle.pem");
    jx::tls::test::writeText(file, text.utf8());
    TlsContext fromFile(String(file.c_str()));
    EXPECT_EQ(fromFile.hasTrustAnchors(), row.loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, TlsContextAnchorTest,
    ::testing::Values(
        AnchorRow{"Empty", [](const Issued&, const Issued&) { return String(); }, false},
        AnchorRow{"NotPem", [](const Issued&, const Issued&) { return String("no certificate"); }, false},
        AnchorRow{"OneCa", [](const Issued& ca, const Issued&) { return ca.certPem; }, true},
        // The parser reports the skipped certificate as a positive count.
        AnchorRow{"UnreadableThenReadable",
                  [](const Issued& ca, const Issued& bad) { return bad.certPem + ca.certPem; }, true},
        AnchorRow{"OnlyUnreadable", [](const Issued&, const Issued& bad) { return bad.certPem; }, false},
        AnchorRow{"KeyInsteadOfCertificate", [](const Issued& ca, const Issued&) { return ca.keyPem; },
                  false}),
    [](const ::testing::TestParamInfo<AnchorRow>& info) { return std::string(info.param.name); });

TEST_F(TlsContextTest, AFileThatCannotBeReadLoadsNothing) {
    TlsContext context(String(pki.path("missing.pem").c_str()));
    EXPECT_FALSE(context.hasTrustAnchors());
}

// A failed load must not leave earlier anchors in force.
TEST_F(TlsContextTest, AFailedLoadDropsTheEarlierAnchors) {
    TlsContext context;
    ASSERT_TRUE(context.setTrustAnchors(ca.certPem));
    EXPECT_FALSE(context.setTrustAnchors(String("no certificate")));
    EXPECT_FALSE(context.hasTrustAnchors());
    // Anchors are loaded again so that the failing file load also has something to drop.
    ASSERT_TRUE(context.setTrustAnchors(ca.certPem));
    EXPECT_FALSE(context.loadTrustAnchors(String(pki.path("missing.pem").c_str())));
    EXPECT_FALSE(context.hasTrustAnchors());
}

// The system bundle holds certificates the parser cannot read; it still loads.
TEST_F(TlsContextTest, TheSystemBundleLoads) {
    // Needs a system that keeps its bundle at this path; elsewhere the test fails.
    TlsContext context(String("/etc/ssl/certs/ca-certificates.crt"));
    EXPECT_TRUE(context.hasTrustAnchors());
}

TEST_F(TlsContextTest, OwnCertificateNeedsAParsableCertificateAndKey) {
    const Issued server = pki.makeServer(ca, "server", "localhost");
    ASSERT_FALSE(server.keyPem.isEmpty());
    TlsContext context;
    // The refusals cover a missing certificate, a missing key, an unreadable key and a key in the
    // certificate's place. The valid pair comes last, on the same context, to show that earlier
    // failures do not block it.
    EXPECT_FALSE(context.setCertificate(String(), server.keyPem));
    EXPECT_FALSE(context.setCertificate(server.certPem, String()));
    EXPECT_FALSE(context.setCertificate(server.certPem, String("no key")));
    EXPECT_FALSE(context.setCertificate(server.keyPem, server.keyPem));
    EXPECT_TRUE(context.setCertificate(server.certPem, server.keyPem));
}

}  // namespace
