#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "jx/net/HttpRequest.h"
#include "jx/net/HttpResponse.h"
#include "jx/util/IHttpAccess.h"
#include "tunnel_launcher/api/SharedHttpClient.h"

namespace {

// Takes its time over every request and notes how many were inside it at once.
class SlowAccess : public jx::util::IHttpAccess {
  public:
    bool request(const jx::net::HttpRequest&, jx::net::HttpResponse* response, bool, int) override {
        const int inside = ++m_inside;
        int seen = m_mostInside.load();
        // A failed exchange reloads seen, so the loop ends once this thread has stored its count
        // or another has stored one at least as high.
        while (inside > seen && !m_mostInside.compare_exchange_weak(seen, inside)) {
        }
        // Staying inside for a while gives unserialised callers time to overlap and raise the
        // peak.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --m_inside;
        if (response)
            response->status = 200;
        return true;
    }
    int mostInside() const { return m_mostInside; }

  private:
    std::atomic<int> m_inside{0};
    std::atomic<int> m_mostInside{0};
};

// The worker thread's calls and the keep-alive thread's calls never overlap below the shared client.
TEST(SharedHttpClientTest, CallersFromSeveralThreadsGoThroughOneAtATime) {
    SlowAccess inner;
    tunnel::SharedHttpClient shared(&inner);
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                jx::net::HttpResponse response;
                if (shared.request(jx::net::HttpRequest(), &response, false, 1000) && response.status == 200)
                    ++answered;
            }
        });
    }
    // All callers must have finished before the totals are read: 3 threads with 5 requests each
    // give 15.
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(answered, 15);
    EXPECT_EQ(inner.mostInside(), 1);
}

TEST(SharedHttpClientTest, WithoutInnerAccessEveryRequestFails) {
    tunnel::SharedHttpClient shared(nullptr);
    jx::net::HttpResponse response;
    EXPECT_FALSE(shared.request(jx::net::HttpRequest(), &response, false, 1000));
}

}  // namespace
