#pragma once

// Test-side caller of the reference API server, built from the client's own pieces: the asynchronous
// DirectHttpClient for HTTP (and TLS), tunnel::Encryptor for the bodies and the core JSON. It sends what
// the client's transport sends (enciphered body, "Content-Encoding: encrypt", "X-Ca-Nonce",
// "X-Ca-Timestamp") but lets a test choose the nonce and the timestamp, and keeps every detail of the
// answer for the test to look at.
#include <time.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "jx/async/SocketReactor.h"
#include "jx/async/StaticNameLookup.h"
#include "jx/core/Any.h"
#include "jx/core/Binary.h"
#include "jx/core/Dictionary.h"
#include "jx/core/Json.h"
#include "jx/core/String.h"
#include "jx/net/IpAddress.h"
#include "jx/web/DirectHttpClient.h"
#include "jx/web/Http.h"
#include "tunnel_launcher/encrypt/Encryptor.h"

namespace testbed::probe {

using jx::core::Any;
using jx::web::Http;
using Params = jx::core::Dictionary<Any>;

// How one call is sent: an empty nonce means a new one; the timestamp is the local clock plus
// clockOffset unless given.
struct CallOptions {
    std::string nonce;
    long long timestamp = -1;
    long long clockOffset = 0;
    int id = 1;
};

// What came back from one call.
struct Exchange {
    Http::Response response;           // as received: status, reason, headers, the body as sent
    std::string nonce;                 // the nonce of the request
    bool enciphered = false;           // the answer said "Content-Encoding: encrypt"
    std::string plain;                 // the body, deciphered when enciphered
    jx::core::Dictionary<Any> answer;  // the body as a JSON object; empty when it is not one

    std::string header(const char* name) const { return Http::header(response.headers, name).utf8(); }
    bool isResult() const { return answer.contains("result"); }
    int errorCode() const { return errorPart()["code"].toInt(); }
    std::string errorMessage() const { return errorPart()["message"].toString().utf8(); }
    const jx::core::Dictionary<Any>& result() const { return dictionary(answer["result"]); }

    static const jx::core::Dictionary<Any>& dictionary(const Any& value) {
        static const jx::core::Dictionary<Any> none;
        const auto* inner = value.get<jx::core::Dictionary<Any>>();
        return inner ? *inner : none;
    }

  private:
    const jx::core::Dictionary<Any>& errorPart() const { return dictionary(answer["error"]); }
};

// One reactor, a lookup that knows "localhost" as 127.0.0.1, and one HTTP client that keeps its
// connection between calls. Calls are synchronous and bounded; the destructor cancels and drives
// the reactor to idle, as the client's owner must.
class ApiProbe {
  public:
    // cipher: the cipher chain the bodies are enciphered with, as protect-api --cipher takes it ("" sends
    // plain bodies). trustAnchors: the CA file that https answers are checked against.
    ApiProbe(int port, const std::string& cipher = "tea(testbed-api-cipher)", bool https = false,
             const std::string& trustAnchors = "")
        : m_hostPort(("localhost:" + std::to_string(port)).c_str()),
          m_https(https),
          m_encryptor(jx::core::String(cipher.c_str())),
          m_random(std::random_device{}()) {
        m_lookup.set("localhost", jx::core::Array<jx::net::IpAddress>{jx::net::IpAddress(0x7F000001u)});
        m_client = std::make_unique<jx::web::DirectHttpClient>(&m_reactor, &m_lookup, 120000, 0,
                                                               jx::core::String(trustAnchors.c_str()));
    }
    ~ApiProbe() {
        m_client->cancel();
        runUntil([&] { return m_client->idle(); });
        m_client.reset();
        runUntil([&] { return m_reactor.idle(); });
    }
    ApiProbe(const ApiProbe&) = delete;
    ApiProbe& operator=(const ApiProbe&) = delete;

    // Posts body to path as the client posts JSON; status -1 when no answer came within 10 s.
    Http::Response post(const std::string& path, const jx::core::Binary& body,
                        const Http::Headers& extra = {}) {
        Http::Request request;
        request.method = "POST";
        request.target = path.c_str();
        request.version = "HTTP/1.1";
        request.headers = extra;
        request.headers.set("Content-Type", "application/json");
        request.headers.set("Content-Length", jx::core::String(std::to_string(body.length()).c_str()));
        request.body = body;
        Http::Response received;
        bool done = false;
        m_client->request(
            m_hostPort, m_https, request,
            [&](Http::Response& response) {
                received = response;
                done = true;
            },
            10000);
        runUntil([&] { return done && m_client->idle(); });
        return received;
    }

    // One JSON-RPC call: the envelope the client sends, enciphered under nonce + timestamp when the
    // cipher has steps; the answer deciphered under its own nonce + timestamp when it says so.
    Exchange call(const std::string& path, const std::string& method, const Params& params = {},
                  const CallOptions& options = {}) {
        Params envelope{
            {"jsonrpc", "2.0"}, {"id", options.id}, {"method", method.c_str()}, {"params", params}};
        jx::core::String json;
        jx::core::toJson(envelope, json, true);
        jx::core::Binary body = jx::core::toUtf8(json);
        Exchange exchange;
        Http::Headers headers;
        if (m_encryptor.hasSteps()) {
            exchange.nonce = options.nonce.empty() ? newNonce() : options.nonce;
            const long long timestamp =
                options.timestamp >= 0 ? options.timestamp : ::time(nullptr) + options.clockOffset;
            const jx::core::String password((exchange.nonce + std::to_string(timestamp)).c_str());
            body = m_encryptor.encrypt(body, password);
            headers.set("Content-Encoding", "encrypt");
            headers.set("X-Ca-Nonce", exchange.nonce.c_str());
            headers.set("X-Ca-Timestamp", jx::core::String(std::to_string(timestamp).c_str()));
        }
        exchange.response = post(path, body, headers);
        exchange.enciphered = exchange.header("Content-Encoding") == "encrypt";
        jx::core::Binary plain = exchange.response.body;
        if (exchange.enciphered) {
            const std::string password = exchange.header("X-Ca-Nonce") + exchange.header("X-Ca-Timestamp");
            plain = m_encryptor.decrypt(plain, jx::core::String(password.c_str()));
        }
        exchange.plain = plain.toStdString();
        jx::core::fromJson(jx::core::fromUtf8(plain), exchange.answer);
        return exchange;
    }

    std::string newNonce() {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(m_random()));
        return text;
    }

  private:
    template <typename Done>
    void runUntil(Done done) {
        for (int i = 0; i < 2000 && !done(); ++i)
            m_reactor.runOnce(5);
    }

    jx::async::SocketReactor m_reactor{10};
    jx::async::StaticNameLookup m_lookup{&m_reactor};
    std::unique_ptr<jx::web::DirectHttpClient> m_client;
    jx::core::String m_hostPort;
    bool m_https;
    tunnel::Encryptor m_encryptor;
    std::mt19937_64 m_random;
};

// The account calls as the client makes them, each answering the one value it reads ("" on failure).
inline std::string createClient(ApiProbe& api, const std::string& accessKey) {
    Exchange created = api.call("/api/account", "client.create",
                                {{"access_key", accessKey.c_str()}, {"marks", Params{}}, {"version", "1.0"}});
    return created.result()["token"].toString().utf8();
}

inline std::string login(ApiProbe& api, const std::string& token) {
    Exchange session =
        api.call("/api/account", "client.login", {{"token", token.c_str()}, {"version", "1.0"}});
    return session.result()["session_id"].toString().utf8();
}

}  // namespace testbed::probe
