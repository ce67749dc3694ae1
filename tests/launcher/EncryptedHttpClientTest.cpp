#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "jx/core/DateTime.h"
#include "jx/net/HttpRequest.h"
#include "jx/net/HttpResponse.h"
#include "jx/util/IHttpAccess.h"
#include "tunnel_launcher/api/EncryptedHttpClient.h"
#include "tunnel_launcher/encrypt/Encryptor.h"

namespace {

using jx::core::Binary;
using jx::core::String;
using jx::net::HttpRequest;
using jx::net::HttpResponse;
using tunnel::EncryptedHttpClient;

// Stands for the HTTP client below: records what it is asked to send and answers from a script.
class ScriptedAccess : public jx::util::IHttpAccess {
  public:
    // The request is stored before the answer is made, so a retry shows up as a second entry in
    // sent. The response is filled even when succeed is false, which lets a test script a failure
    // that still carries a reason.
    bool request(const HttpRequest& request, HttpResponse* response, bool, int) override {
        sent.push_back(request);
        if (response)
            *response = answer(request);
        return succeed;
    }

    std::vector<HttpRequest> sent;
    // This answer has no Content-Encoding header, so the client has to take it as plain even when
    // it enciphers its requests.
    std::function<HttpResponse(const HttpRequest&)> answer = [](const HttpRequest&) { return ok("plain"); };
    bool succeed = true;

    static HttpResponse ok(const std::string& body) {
        HttpResponse response;
        response.version = "HTTP/1.1";
        response.status = 200;
        response.reason = "OK";
        response.headers.set("Content-Length", String(std::to_string(body.size()).c_str()));
        response.body = Binary(body);
        return response;
    }
};

// Content-Length counts the plain body here. An enciphering client has to replace it, because the
// cipher text is longer: the 17 bytes of {"method":"ping"} become 24 padded bytes plus one pad
// count, 25 in all.
HttpRequest post(const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/api/util";
    request.version = "HTTP/1.1";
    request.headers.set("Content-Length", String(std::to_string(body.size()).c_str()));
    request.headers.set("Content-Type", "application/json");
    request.body = Binary(body);
    return request;
}

std::string header(const HttpRequest& request, const char* name) {
    return request.headers[name].utf8();
}

long long secondsNow() {
    return jx::core::DateTime::now().seconds();
}

// The request's timestamp less the local clock, in seconds.
long long timestampOffset(const HttpRequest& request) {
    // stoll throws when the text does not start with a number, so a request without a usable
    // timestamp fails the test instead of counting as offset 0.
    return std::stoll(header(request, "X-Ca-Timestamp")) - secondsNow();
}

class EncryptedHttpClientTest : public ::testing::Test {
  protected:
    static constexpr const char* kChain = "tea(x)";

    bool send(EncryptedHttpClient& client, const std::string& body, HttpResponse& response) {
        return client.request(post(body), &response, false, 5000);
    }

    // An enciphered answer to a request as the service gives it, with the nonce it says it echoes.
    static HttpResponse sealedAnswer(const std::string& json, const std::string& nonce) {
        const std::string timestamp = "1700000000";
        HttpResponse response = ScriptedAccess::ok("");
        response.body = tunnel::Encryptor(kChain).encrypt(Binary(json), (nonce + timestamp).c_str());
        response.headers.set("Content-Length", String(std::to_string(response.body.length()).c_str()));
        response.headers.set("Content-Encoding", "ENCRYPT");
        response.headers.set("X-Ca-Nonce", nonce.c_str());
        response.headers.set("X-Ca-Timestamp", timestamp.c_str());
        return response;
    }

    ScriptedAccess inner;
};

TEST_F(EncryptedHttpClientTest, WithoutCipherRequestAndAnswerPassUnchanged) {
    EncryptedHttpClient client(&inner, "");
    // The answer is marked as enciphered and its nonce matches nothing that was sent, yet without
    // a cipher the client must neither check nor open it.
    inner.answer = [](const HttpRequest&) { return sealedAnswer("{}", "0123456789abcdef"); };
    HttpResponse response;
    ASSERT_TRUE(send(client, "{\"id\":1}", response));
    ASSERT_EQ(inner.sent.size(), 1u);
    // Equal header sets also prove that no nonce, timestamp or encoding header was added.
    EXPECT_EQ(inner.sent[0].headers, post("{\"id\":1}").headers);
    EXPECT_EQ(inner.sent[0].body, Binary("{\"id\":1}"));
    EXPECT_EQ(response.body, sealedAnswer("{}", "0123456789abcdef").body);
}

TEST_F(EncryptedHttpClientTest, RequestBodyDeciphersUnderNonceAndTimestamp) {
    EncryptedHttpClient client(&inner, kChain);
    HttpResponse response;
    ASSERT_TRUE(send(client, "{\"method\":\"ping\"}", response));
    ASSERT_EQ(inner.sent.size(), 1u);
    const HttpRequest& sent = inner.sent[0];
    const std::string nonce = header(sent, "X-Ca-Nonce");
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{16}"))) << nonce;
    EXPECT_LE(std::llabs(timestampOffset(sent)), 2);
    EXPECT_EQ(header(sent, "Content-Encoding"), "encrypt");
    EXPECT_EQ(header(sent, "Content-Length"), std::to_string(sent.body.length()));
    EXPECT_EQ(header(sent, "Content-Type"), "application/json");
    const String password = String(nonce.c_str()) + sent.headers["X-Ca-Timestamp"];
    EXPECT_EQ(tunnel::Encryptor(kChain).decrypt(sent.body, password), Binary("{\"method\":\"ping\"}"));
}

TEST_F(EncryptedHttpClientTest, PlainAnswerIsAcceptedUnchanged) {
    EncryptedHttpClient client(&inner, kChain);
    HttpResponse response;
    ASSERT_TRUE(send(client, "{}", response));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, Binary("plain"));
    EXPECT_EQ(response.headers, ScriptedAccess::ok("plain").headers);
}

TEST_F(EncryptedHttpClientTest, EncipheredAnswerEchoingTheNonceIsDeciphered) {
    EncryptedHttpClient client(&inner, kChain);
    inner.answer = [](const HttpRequest& request) {
        return sealedAnswer("{\"result\":null}", header(request, "X-Ca-Nonce"));
    };
    HttpResponse response;
    ASSERT_TRUE(send(client, "{}", response));
    EXPECT_EQ(response.body, Binary("{\"result\":null}"));
    EXPECT_EQ(response.headers["Content-Length"], "15");
}

TEST_F(EncryptedHttpClientTest, EncipheredAnswerWithAnotherNonceFails) {
    EncryptedHttpClient client(&inner, kChain);
    inner.answer = [](const HttpRequest&) { return sealedAnswer("{\"result\":null}", "ffffffffffffffff"); };
    HttpResponse response;
    EXPECT_FALSE(send(client, "{}", response));
    // The caller sees what was received, still enciphered.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, sealedAnswer("{\"result\":null}", "ffffffffffffffff").body);
}

TEST_F(EncryptedHttpClientTest, FailureBelowIsPassedUpWithItsReason) {
    EncryptedHttpClient client(&inner, kChain);
    inner.succeed = false;
    inner.answer = [](const HttpRequest&) {
        HttpResponse failed;
        failed.reason = "无法连接";
        return failed;
    };
    HttpResponse response;
    EXPECT_FALSE(send(client, "{}", response));
    EXPECT_EQ(response.status, -1);
    EXPECT_EQ(response.reason, "无法连接");
}

// The service refuses the timestamp and tells its clock, 1000 s ahead: one retry, with a new nonce and
// the service's time, and every later request keeps the offset. A second refusal is handed on.
TEST_F(EncryptedHttpClientTest, ClockResetGivesOneRetryAndTheOffsetStays) {
    EncryptedHttpClient client(&inner, kChain);
    inner.answer = [](const HttpRequest&) {
        HttpResponse refused = ScriptedAccess::ok("");
        refused.status = 316;
        refused.headers.set("X-Ca-Timestamp-Reset", String(std::to_string(secondsNow() + 1000).c_str()));
        return refused;
    };
    HttpResponse response;
    ASSERT_TRUE(send(client, "{}", response));
    EXPECT_EQ(response.status, 316);
    ASSERT_EQ(inner.sent.size(), 2u);
    EXPECT_LE(std::llabs(timestampOffset(inner.sent[0])), 2);
    EXPECT_LE(std::llabs(timestampOffset(inner.sent[1]) - 1000), 2);
    EXPECT_NE(header(inner.sent[0], "X-Ca-Nonce"), header(inner.sent[1], "X-Ca-Nonce"));

    inner.answer = [](const HttpRequest&) { return ScriptedAccess::ok("later"); };
    ASSERT_TRUE(send(client, "{}", response));
    ASSERT_EQ(inner.sent.size(), 3u);
    EXPECT_LE(std::llabs(timestampOffset(inner.sent[2]) - 1000), 2);
    EXPECT_EQ(response.body, Binary("later"));
}

// A service clock at the ends of the 64-bit range (a huge text saturates there) gives one retry and
// timestamps on that side of the range, for the retry and for every later request; nothing overflows on
// the way.
TEST_F(EncryptedHttpClientTest, ClockResetAtTheLimitsDoesNotOverflow) {
    for (const char* reset : {"-99999999999999999999", "9223372036854775807"}) {
        ScriptedAccess access;
        EncryptedHttpClient client(&access, kChain);
        access.answer = [reset](const HttpRequest&) {
            HttpResponse refused = ScriptedAccess::ok("");
            refused.status = 316;
            refused.headers.set("X-Ca-Timestamp-Reset", reset);
            return refused;
        };
        HttpResponse response;
        ASSERT_TRUE(send(client, "{}", response)) << reset;
        access.answer = [](const HttpRequest&) { return ScriptedAccess::ok("later"); };
        ASSERT_TRUE(send(client, "{}", response)) << reset;
        ASSERT_EQ(access.sent.size(), 3u) << reset;
        const bool ahead = reset[0] != '-';
        for (size_t i = 1; i < 3; ++i) {
            const long long timestamp = std::stoll(header(access.sent[i], "X-Ca-Timestamp"));
            EXPECT_EQ(timestamp > 0, ahead) << reset << " request " << i;
            EXPECT_GT(std::llabs(timestamp / 2), 1LL << 61) << reset << " request " << i;
        }
    }
}

TEST_F(EncryptedHttpClientTest, RefusalWithoutResetIsAnAnswer) {
    EncryptedHttpClient client(&inner, kChain);
    inner.answer = [](const HttpRequest&) {
        HttpResponse refused = ScriptedAccess::ok("");
        refused.status = 316;
        return refused;
    };
    HttpResponse response;
    EXPECT_TRUE(send(client, "{}", response));
    EXPECT_EQ(response.status, 316);
    EXPECT_EQ(inner.sent.size(), 1u);
}

}  // namespace
