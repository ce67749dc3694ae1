#pragma once

#include <functional>
#include <utility>

#include "jx/util/IHttpAccess.h"

namespace fuzz {

// An IHttpAccess whose answers a fuzz target makes up from its input, one request at a time.
class ScriptedHttpAccess : public jx::util::IHttpAccess {
  public:
    // Fills the response to the request; returns whether a response arrived.
    using Answer = std::function<bool(const jx::net::HttpRequest& request, jx::net::HttpResponse& response)>;

    explicit ScriptedHttpAccess(Answer answer) : m_answer(std::move(answer)) {}

    bool request(const jx::net::HttpRequest& request, jx::net::HttpResponse* response, bool, int) override {
        ++requests;
        jx::net::HttpResponse answer;
        const bool delivered = m_answer(request, answer);
        if (response)
            *response = answer;
        return delivered;
    }

    int requests = 0;

  private:
    Answer m_answer;
};

}  // namespace fuzz
