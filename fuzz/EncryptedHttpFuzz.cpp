// The enciphered API transport under fuzzed answers: the cipher chain text, the status (a 316 with a
// clock reset among them), the echoed or forged nonce, the timestamp, the encoding header and a body
// that is either raw bytes or properly enciphered. Every request must decipher to what the caller sent,
// and a properly enciphered answer with the right nonce to what the service meant.

#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "ScriptedHttpAccess.h"
#include "jx/core/Number.h"
#include "tunnel_launcher/api/EncryptedHttpClient.h"
#include "tunnel_launcher/encrypt/Encryptor.h"

namespace {

using jx::core::Binary;
using jx::core::String;

String pickChain(FuzzedDataProvider& in) {
    static const char* const kChains[] = {"", "tea(secret)", "tea(a);TEA(b)", "rot(x);tea(k)"};
    if (in.ConsumeBool())
        return in.PickValueInArray(kChains);
    return fuzz::takeText(in, 40);
}

String pickTimestamp(FuzzedDataProvider& in, const String& sent) {
    static const char* const kTexts[] = {"0",
                                         "-1",
                                         "99999999999999999999",
                                         "-99999999999999999999",
                                         "9223372036854775807",
                                         "-9223372036854775808",
                                         "1700000000"};
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            return sent;
        case 1:
            return in.PickValueInArray(kTexts);
        default:
            return fuzz::takeText(in, 24);
    }
}

class Service {
  public:
    Service(FuzzedDataProvider& in, const String& chain, const Binary& sentBody)
        : m_in(in), m_cipher(chain), m_sentBody(sentBody) {}

    bool answer(const jx::net::HttpRequest& request, jx::net::HttpResponse& response) {
        const String nonce = request.headers.get("X-Ca-Nonce");
        const String timestamp = request.headers.get("X-Ca-Timestamp");
        if (m_cipher.hasSteps()) {
            FUZZ_CHECK(nonce.count() == 16);
            FUZZ_CHECK(request.headers.get("Content-Encoding") == String("encrypt"));
            FUZZ_CHECK(m_cipher.decrypt(request.body, nonce + timestamp) == m_sentBody);
        } else {
            FUZZ_CHECK(request.body == m_sentBody);
        }

        static const int kStatuses[] = {200, 200, 316, 316, 500, -1};
        response.version = "HTTP/1.1";
        response.status = m_in.PickValueInArray(kStatuses);
        if (response.status == 316 && m_in.ConsumeBool())
            response.headers.set("X-Ca-Timestamp-Reset", pickTimestamp(m_in, timestamp));
        static const char* const kEncodings[] = {"encrypt", "ENCRYPT", "gzip"};
        const bool encoded = m_in.ConsumeBool();
        if (encoded)
            response.headers.set("Content-Encoding", m_in.PickValueInArray(kEncodings));
        const bool echo = m_in.ConsumeBool();
        const String answerNonce = echo ? nonce : fuzz::takeText(m_in, 20);
        response.headers.set("X-Ca-Nonce", answerNonce);
        const String answerTimestamp = pickTimestamp(m_in, timestamp);
        response.headers.set("X-Ca-Timestamp", answerTimestamp);
        const Binary plain = fuzz::takeBinary(m_in, 512);
        const bool sealed = m_in.ConsumeBool();
        response.body = sealed ? m_cipher.encrypt(plain, answerNonce + answerTimestamp) : plain;
        // What the client must hand on when this is the final answer.
        m_expected.reset();
        if (response.status >= 0 && echo && sealed && encoded &&
            response.headers.get("Content-Encoding").toLower() == String("encrypt"))
            m_expected = plain;
        return response.status >= 0;
    }

    const std::optional<Binary>& expected() const { return m_expected; }

  private:
    FuzzedDataProvider& m_in;
    tunnel::Encryptor m_cipher;
    Binary m_sentBody;
    std::optional<Binary> m_expected;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const String chain = pickChain(in);
    jx::net::HttpRequest request;
    request.method = "POST";
    request.target = "/v1/app";
    request.version = "HTTP/1.1";
    request.body = fuzz::takeBinary(in, 256);
    request.headers.set("Content-Length", jx::core::Int32::format(request.body.length()));

    Service service(in, chain, request.body);
    fuzz::ScriptedHttpAccess inner(
        [&service](const jx::net::HttpRequest& sent, jx::net::HttpResponse& response) {
            return service.answer(sent, response);
        });
    tunnel::EncryptedHttpClient client(&inner, chain);
    // Several requests on one client: a clock offset learned from one is used by the next.
    for (int i = 0; i < 3 && in.remaining_bytes() > 0; ++i) {
        jx::net::HttpResponse response;
        const bool ok = client.request(request, &response, true, -1);
        FUZZ_CHECK(inner.requests <= 2 * (i + 1));
        if (ok && tunnel::Encryptor(chain).hasSteps() && service.expected())
            FUZZ_CHECK(response.body == *service.expected());
    }
    return 0;
}
