#pragma once

#include <cstdint>

#include "jx/core/String.h"
#include "jx/util/IHttpAccess.h"
#include "tunnel_launcher/encrypt/Encryptor.h"

namespace tunnel {

// Enciphers API request bodies and deciphers the answers, under a password made of a fresh nonce and
// the request's timestamp, both sent as headers:
//
//   request:  Content-Encoding: encrypt   X-Ca-Nonce: 16 hex digits   X-Ca-Timestamp: seconds since 1970
//   response: Content-Encoding: encrypt when the body is enciphered; X-Ca-Nonce must echo the request's;
//             the body deciphers under the response's X-Ca-Nonce + X-Ca-Timestamp
//   status 316 + X-Ca-Timestamp-Reset: the service refused the timestamp and tells its own clock
//
// Content-Length follows the body in both directions. Without a cipher step requests and answers pass
// unchanged. The inner access is borrowed and outlives this client. One thread at a time (the shared
// client above serialises callers).
class EncryptedHttpClient : public jx::util::IHttpAccess {
  public:
    EncryptedHttpClient(jx::util::IHttpAccess* inner, const jx::core::String& cipherChain);
    EncryptedHttpClient(const EncryptedHttpClient&) = delete;
    EncryptedHttpClient& operator=(const EncryptedHttpClient&) = delete;

    // On a 316 with a reset, the clock offset is taken from the service and the request is sent once
    // more with a new nonce; the offset stays for every later request. On failure the response holds
    // what was received.
    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                 int timeoutMs) override;
    void stop() override {
        if (m_inner != nullptr)
            m_inner->stop();
    }

  private:
    // One attempt; received holds whatever came back.
    bool _send(const jx::net::HttpRequest& request, jx::net::HttpResponse& received, bool https,
               int timeoutMs);

    jx::util::IHttpAccess* m_inner;  // not owned
    Encryptor m_encryptor;
    int64_t m_clockOffset = 0;  // seconds added to the local clock for every timestamp sent
};

}  // namespace tunnel
