#pragma once

// An in-memory IHttpAccess for the web client, JSON-RPC and API client tests: it records every request
// it receives and answers from a script, in order.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jx/core/Any.h"
#include "jx/core/Json.h"
#include "jx/core/String.h"
#include "jx/util/IHttpAccess.h"

namespace jx::test {

class FakeHttpAccess : public jx::util::IHttpAccess {
  public:
    struct Received {
        jx::net::HttpRequest request;
        bool https;
        int timeoutMs;
    };
    // Builds the answer from the request it answers.
    using Answer = std::function<jx::net::HttpResponse(const jx::net::HttpRequest&)>;

    static jx::net::HttpResponse response(int status, const char* reason,
                                          jx::core::Dictionary<jx::core::String> headers = {},
                                          const std::string& body = "") {
        jx::net::HttpResponse r;
        r.version = "HTTP/1.1";
        r.status = status;
        r.reason = reason;
        r.headers = std::move(headers);
        r.body = jx::core::Binary(body);
        return r;
    }

    void answer(jx::net::HttpResponse r) {
        m_script.push_back({true, [r](const jx::net::HttpRequest&) { return r; }});
    }
    void answer(int status, const char* reason = "OK", jx::core::Dictionary<jx::core::String> headers = {},
                const std::string& body = "") {
        answer(response(status, reason, std::move(headers), body));
    }
    void answerWith(Answer a) { m_script.push_back({true, std::move(a)}); }
    // A 200 whose JSON body is the template with "$ID" replaced by the id of the JSON-RPC request.
    void answerRpc(const std::string& bodyTemplate) {
        answerWith([bodyTemplate](const jx::net::HttpRequest& request) {
            std::string body = bodyTemplate;
            const std::string id = std::to_string(rpcId(request));
            for (size_t at = body.find("$ID"); at != std::string::npos; at = body.find("$ID", at))
                body.replace(at, 3, id);
            return response(200, "OK", {}, body);
        });
    }
    // Nothing arrived: the access returns false with status -1 and this reason.
    void fail(const char* reason = "") {
        jx::net::HttpResponse r;
        r.reason = reason;
        m_script.push_back({false, [r](const jx::net::HttpRequest&) { return r; }});
    }

    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool https,
                 int timeoutMs) override {
        m_received.push_back({request, https, timeoutMs});
        if (beforeAnswer)
            beforeAnswer();
        if (m_script.empty()) {
            ADD_FAILURE() << "unexpected request to " << request.target.utf8();
            return false;
        }
        Step step = std::move(m_script.front());
        m_script.pop_front();
        if (response)
            *response = step.answer(request);
        return step.delivered;
    }

    const std::vector<Received>& received() const { return m_received; }
    const Received& last() const { return m_received.back(); }
    bool scriptDone() const { return m_script.empty(); }

    // The JSON body of a request, parsed.
    static jx::core::Dictionary<jx::core::Any> rpcBody(const jx::net::HttpRequest& request) {
        jx::core::Dictionary<jx::core::Any> body;
        EXPECT_TRUE(jx::core::fromJson(jx::core::fromUtf8(request.body), body)) << request.body.toStdString();
        return body;
    }
    static int rpcId(const jx::net::HttpRequest& request) { return rpcBody(request)["id"].toInt(); }

    // Runs when a request arrives, before it is answered (for example to move the test clock).
    std::function<void()> beforeAnswer;

  private:
    struct Step {
        bool delivered;
        Answer answer;
    };

    std::deque<Step> m_script;
    std::vector<Received> m_received;
};

}  // namespace jx::test
