#include "tunnel_launcher/api/EncryptedHttpClient.h"

#include <cstdint>

#include "jx/core/DateTime.h"
#include "jx/core/Deadline.h"
#include "jx/core/Digest.h"
#include "jx/core/GUID.h"
#include "jx/core/Number.h"
#include "jx/core/Timer.h"

using jx::core::String;
using jx::net::HttpRequest;
using jx::net::HttpResponse;

namespace tunnel {

namespace {

// Status the service answers when it refuses the request's timestamp.
constexpr int kTimestampRefused = 316;

constexpr const char* kContentEncoding = "Content-Encoding";
constexpr const char* kContentLength = "Content-Length";
constexpr const char* kNonce = "X-Ca-Nonce";
constexpr const char* kTimestamp = "X-Ca-Timestamp";
constexpr const char* kTimestampReset = "X-Ca-Timestamp-Reset";
constexpr const char* kEncrypt = "encrypt";

// 16 lower-case hex digits from the MD5 of a random GUID's compact text.
String makeNonce() {
    const String digest = jx::core::md5Hex(jx::core::toUtf8(jx::core::GUID().toCompactText()));
    return digest.substring(8, 16);
}

int64_t localSeconds() {
    return jx::core::DateTime::now().seconds();
}

// The service's clock arrives in a header and may be any 64-bit value: the offset taken from it and
// the timestamps made with it stop at the 64-bit limits instead of overflowing.
int64_t saturatingAdd(int64_t a, int64_t b) {
    if (b > 0 && a > INT64_MAX - b)
        return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b)
        return INT64_MIN;
    return a + b;
}

}  // namespace

EncryptedHttpClient::EncryptedHttpClient(jx::util::IHttpAccess* inner, const String& cipherChain)
    : m_inner(inner), m_encryptor(cipherChain) {}

bool EncryptedHttpClient::_send(const HttpRequest& request, HttpResponse& received, bool https,
                                int timeoutMs) {
    if (m_inner == nullptr)
        return false;
    if (!m_encryptor.hasSteps())
        return m_inner->request(request, &received, https, timeoutMs);

    const String nonce = makeNonce();
    const String timestamp = jx::core::Int64::format(saturatingAdd(localSeconds(), m_clockOffset));
    HttpRequest sealed(request);
    sealed.body = m_encryptor.encrypt(request.body, nonce + timestamp);
    sealed.headers.set(kContentLength, jx::core::Int32::format(sealed.body.length()));
    sealed.headers.set(kContentEncoding, kEncrypt);
    sealed.headers.set(kNonce, nonce);
    sealed.headers.set(kTimestamp, timestamp);
    if (!m_inner->request(sealed, &received, https, timeoutMs))
        return false;

    if (received.headers.get(kContentEncoding).toLower() != kEncrypt)
        return true;  // the service answered in plain text
    const String echoed = received.headers.get(kNonce);
    if (echoed != nonce)
        return false;
    // A body that does not decipher becomes empty; the JSON reader above reports it.
    received.body = m_encryptor.decrypt(received.body, echoed + received.headers.get(kTimestamp));
    received.headers.set(kContentLength, jx::core::Int32::format(received.body.length()));
    return true;
}

bool EncryptedHttpClient::request(const HttpRequest& request, HttpResponse* response, bool https,
                                  int timeoutMs) {
    const jx::core::Deadline deadline(timeoutMs);
    HttpResponse received;
    bool ok = _send(request, received, https, deadline.left());
    if (ok && received.status == kTimestampRefused && received.headers.contains(kTimestampReset)) {
        m_clockOffset =
            saturatingAdd(jx::core::Int64::parse(received.headers.get(kTimestampReset)), -localSeconds());
        received = HttpResponse();
        ok = _send(request, received, https, deadline.left());
    }
    if (response)
        *response = received;
    return ok;
}

}  // namespace tunnel
