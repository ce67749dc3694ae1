#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "sdk/SdkTestSupport.h"
#include "tunnel_wrapper/BuildSettings.h"
#include "tunnel_wrapper/ThreadedTunnelWrapper.h"

namespace {

// Loose: a worker that needs a wake it did not get never gets there.
constexpr auto kLooseLimit = std::chrono::seconds(10);

template <typename Done>
bool eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + kLooseLimit;
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// A launcher without timed work leaves the worker asleep in its wait: what comes from another thread,
// a network change or a stop, must wake it.
TEST(WorkerWakeTest, NetworkChangeAndStopWakeAWorkerWithNothingToWaitFor) {
    sdktest::TempDir dir;
    sdktest::RecordingLog log;
    sdktest::LauncherScript script;
    script.nextDeadlineMs = -1;
    sdktest::ScriptedFactory factory(&script);
    auto wrapper = std::make_unique<tunnel::ThreadedTunnelWrapper>(
        &log, tunnel::embeddedConfigText(), dir.str(), "key-1", "", "ios-sdk-4.0.4", true);
    ASSERT_TRUE(wrapper->opened());

    wrapper->networkChanged();
    EXPECT_TRUE(eventually([&] { return script.networkChanges.load() == 1; }));

    tunnel::ThreadedTunnelWrapper* stopping = wrapper.get();
    auto stopped = std::async(std::launch::async, [&wrapper] { wrapper.reset(); });
    const bool prompt = stopped.wait_for(kLooseLimit) == std::future_status::ready;
    if (!prompt)
        stopping->networkChanged();  // lets the worker see the stop, so the test ends
    stopped.wait();
    EXPECT_TRUE(prompt) << "the stop did not wake the worker";
    EXPECT_EQ(script.destroyed.load(), 1);
}

}  // namespace
