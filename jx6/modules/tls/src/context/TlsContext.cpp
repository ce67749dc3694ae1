#include "jx/tls/TlsContext.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>

#include <utility>

#include "jx/core/File.h"

namespace jx::tls {

namespace {

// Separates this generator's stream from any other seeded from the same entropy.
constexpr unsigned char kPersonalisation[6] = {'j', 'x', '-', 't', 'l', 's'};

// Forward-secret AEAD suites only; each is defined for TLS 1.2 alone.
const int kCipherSuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    0,
};

// The library's default list also holds curves we do not accept (secp192r1, brainpool, x448).
const mbedtls_ecp_group_id kCurves[] = {
    MBEDTLS_ECP_DP_SECP256R1,  MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_SECP521R1,
    MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_NONE,
};

// The parser recognises PEM only with its terminating NUL counted in the length.
jx::core::Binary pemBytes(const jx::core::String& text) {
    jx::core::Binary bytes = jx::core::toUtf8(text);
    bytes.append(static_cast<uint8_t>(0));
    return bytes;
}

void resetChain(mbedtls_x509_crt* chain) {
    mbedtls_x509_crt_free(chain);
    mbedtls_x509_crt_init(chain);
}

}  // namespace

struct TlsContext::Impl {
    Impl() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&trustAnchors);
        mbedtls_x509_crt_init(&ownCertificate);
        mbedtls_pk_init(&ownKey);
    }
    ~Impl() {
        mbedtls_pk_free(&ownKey);
        mbedtls_x509_crt_free(&ownCertificate);
        mbedtls_x509_crt_free(&trustAnchors);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }

    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt trustAnchors;
    mbedtls_x509_crt ownCertificate;
    mbedtls_pk_context ownKey;
    bool ready = false;
    bool trustAnchorsLoaded = false;
    bool ownCertificateLoaded = false;
    bool verify = true;
};

TlsContext::TlsContext() : m_impl(std::make_unique<Impl>()) {
    m_impl->ready = mbedtls_ctr_drbg_seed(&m_impl->drbg, mbedtls_entropy_func, &m_impl->entropy,
                                          kPersonalisation, sizeof(kPersonalisation)) == 0;
}

TlsContext::TlsContext(const jx::core::String& trustAnchorFile) : TlsContext() {
    loadTrustAnchors(trustAnchorFile);
}

TlsContext::~TlsContext() = default;

bool TlsContext::isReady() const {
    return m_impl->ready;
}

bool TlsContext::setTrustAnchors(const jx::core::String& pemText) {
    if (pemText.isEmpty()) {
        _loadTrustAnchors(jx::core::Binary());
        return false;
    }
    return _loadTrustAnchors(pemBytes(pemText));
}

bool TlsContext::loadTrustAnchors(const jx::core::String& path) {
    jx::core::Binary pem = jx::core::File::readFile(path);
    if (!pem.isEmpty())
        pem.append(static_cast<uint8_t>(0));
    return _loadTrustAnchors(std::move(pem));
}

// Replaces the chain whatever the outcome, so a failed load never leaves older anchors in force.
bool TlsContext::_loadTrustAnchors(jx::core::Binary pem) {
    Impl& s = *m_impl;
    resetChain(&s.trustAnchors);
    s.trustAnchorsLoaded = false;
    if (pem.isEmpty())
        return false;
    // A positive result counts certificates skipped, as system bundles hold some this parser cannot
    // read; what matters is that one was parsed.
    const int result = mbedtls_x509_crt_parse(&s.trustAnchors, pem.data(), static_cast<size_t>(pem.length()));
    if (result < 0 || s.trustAnchors.raw.len == 0) {
        resetChain(&s.trustAnchors);
        return false;
    }
    s.trustAnchorsLoaded = true;
    return true;
}

bool TlsContext::hasTrustAnchors() const {
    return m_impl->trustAnchorsLoaded;
}

bool TlsContext::setCertificate(const jx::core::String& certPem, const jx::core::String& keyPem) {
    Impl& s = *m_impl;
    s.ownCertificateLoaded = false;
    resetChain(&s.ownCertificate);
    mbedtls_pk_free(&s.ownKey);
    mbedtls_pk_init(&s.ownKey);
    if (certPem.isEmpty() || keyPem.isEmpty())
        return false;
    const jx::core::Binary cert = pemBytes(certPem);
    // Own chain: every certificate must parse, or the peer would get an incomplete chain.
    if (mbedtls_x509_crt_parse(&s.ownCertificate, cert.data(), static_cast<size_t>(cert.length())) != 0) {
        resetChain(&s.ownCertificate);
        return false;
    }
    const jx::core::Binary key = pemBytes(keyPem);
    if (mbedtls_pk_parse_key(&s.ownKey, key.data(), static_cast<size_t>(key.length()), nullptr, 0) != 0) {
        resetChain(&s.ownCertificate);
        mbedtls_pk_free(&s.ownKey);
        mbedtls_pk_init(&s.ownKey);
        return false;
    }
    s.ownCertificateLoaded = true;
    return true;
}

void TlsContext::setVerify(bool verify) {
    m_impl->verify = verify;
}

bool TlsContext::verify() const {
    return m_impl->verify;
}

bool TlsContext::configure(mbedtls_ssl_config* conf, bool ownCertificateOptional) {
    Impl& s = *m_impl;
    if (!s.ready || conf == nullptr)
        return false;
    // Without anchors a verifying peer could never be trusted: refuse here rather than rely on how
    // the library treats a missing chain.
    if (s.verify && !s.trustAnchorsLoaded)
        return false;
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(conf, kCipherSuites);
    mbedtls_ssl_conf_curves(conf, kCurves);
    mbedtls_ssl_conf_authmode(conf, s.verify ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &s.drbg);
    if (s.trustAnchorsLoaded)
        mbedtls_ssl_conf_ca_chain(conf, &s.trustAnchors, nullptr);
    if (s.ownCertificateLoaded)
        return mbedtls_ssl_conf_own_cert(conf, &s.ownCertificate, &s.ownKey) == 0;
    return ownCertificateOptional;
}

}  // namespace jx::tls
