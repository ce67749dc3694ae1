#pragma once

#include <memory>

#include "jx/core/Binary.h"
#include "jx/core/String.h"

struct mbedtls_ssl_config;

namespace jx::tls {

// What the TLS filters of one owner share: a random generator seeded from the system's entropy at
// construction, the trust anchors peer certificates are verified against, and an optional own
// certificate with its private key. Owns all of them and holds no descriptor or thread. Used on the
// reactor thread of its filters, which borrow it: it outlives them, and its anchors and certificate
// change only while none of them is in a handshake.
//
// Every filter set up from a context speaks TLS 1.2 only, offers and accepts exactly the suites
// ECDHE-ECDSA and ECDHE-RSA with AES-128-GCM-SHA256 and AES-256-GCM-SHA384, and the curves secp256r1,
// secp384r1, secp521r1 and x25519.
class TlsContext {
  public:
    TlsContext();
    // Also loads the trust anchors from a PEM bundle file (loadTrustAnchors); hasTrustAnchors() tells
    // whether that worked.
    explicit TlsContext(const jx::core::String& trustAnchorFile);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // The random generator is seeded; no filter sets up on a context that is not.
    bool isReady() const;

    // Replaces the trust anchors with the PEM certificates of the text. True when at least one was
    // parsed: a bundle with certificates the parser cannot read still loads with the others. On false
    // the context has no trust anchors, and no handshake that verifies succeeds.
    bool setTrustAnchors(const jx::core::String& pemText);
    // The same from a file read now; a file that cannot be read is false.
    bool loadTrustAnchors(const jx::core::String& path);
    bool hasTrustAnchors() const;
    // The system's trusted CA certificates, the build's choice (PROTECT_CA_BUNDLE).
    static jx::core::String defaultTrustAnchorFile();

    // The own certificate chain (PEM, leaf first) and its private key (PEM, not encrypted), presented
    // by servers and, when asked, by clients. Replaces what was set before; false leaves none.
    bool setCertificate(const jx::core::String& certPem, const jx::core::String& keyPem);

    // On by default: a client requires a server certificate that chains to the trust anchors and
    // carries the server name; a server requires such a client certificate. Off: nothing is checked.
    void setVerify(bool verify);
    bool verify() const;

    // Applies the context to an SSL configuration fresh from mbedtls_ssl_config_defaults: version,
    // suites, curves, authentication mode, random generator, trust anchors and own certificate. False
    // when the context is not ready, when it verifies without trust anchors, when mbedTLS refuses the
    // own certificate, or when there is none and it is not optional.
    bool configure(mbedtls_ssl_config* conf, bool ownCertificateOptional);

  private:
    struct Impl;

    bool _loadTrustAnchors(jx::core::Binary pem);

    std::unique_ptr<Impl> m_impl;
};

}  // namespace jx::tls
