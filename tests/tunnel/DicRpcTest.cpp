#include "tunnel_client/client/DicRpc.h"

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"
#include "jx/core/Exception.h"
#include "tunnel_client/client/ProtocolChannel.h"

namespace tunnel::test {
namespace {

class DicRpcTest : public ::testing::Test {
  protected:
    // The channel's owner hands every dictionary to the rpc and keeps what it does not take.
    void SetUp() override {
        handler.onDictionary = [this](Dict& d) {
            if (!rpc->receive(d))
                passedOn.push_back(d);
        };
        pair.channel->setHandler(&handler);
        rpc = std::make_unique<DicRpc>(pair.channel.get());
    }
    void nodeSends(const Dict& d) { pair.peerWrite(rawFrame(dictionaryPayload(d))); }

    ChannelPair<ProtocolChannel> pair;
    ChannelHandler handler;
    std::unique_ptr<DicRpc> rpc;
    std::vector<Dict> passedOn;  // what the rpc did not take
};

TEST_F(DicRpcTest, RequestCarriesEnvelopeOverParameters) {
    // The parameters deliberately use the envelope's own keys; the envelope's values must win,
    // while "p" goes through untouched.
    rpc->call("m", Dict{{"@", Binary("x")}, {"method", Binary("y")}, {"p", Binary("1")}}, nullptr, nullptr);
    const std::string sent = pair.peerRead();
    Dict request;
    jx::core::readEntries(bytes(sent.substr(6)), request, false);
    EXPECT_EQ(text(request["@"]), "call");
    EXPECT_EQ(text(request["method"]), "m");
    EXPECT_EQ(text(request["p"]), "1");
}

TEST_F(DicRpcTest, AnswersTable) {
    struct Row {
        const char* name;
        Dict answer;
        int results;
        int errors;
        int passed;
        int code;
    };
    const Row rows[] = {
        {"result", Dict{{"@", Binary("return")}, {"v", Binary("1")}}, 1, 0, 0, 0},
        {"error without message", Dict{{"@", Binary("return")}, {"error_code", Binary("401")}}, 0, 1, 0, 401},
        {"not a return", Dict{{"@", Binary("push")}}, 0, 0, 1, 0},
        {"no envelope", Dict{{"x", Binary("1")}}, 0, 0, 1, 0},
    };
    for (const Row& row : rows) {
        passedOn.clear();
        int results = 0;
        std::vector<Error> errors;
        rpc = std::make_unique<DicRpc>(pair.channel.get());
        rpc->call(
            "m", Dict(), [&](const Dict&) { ++results; }, [&](const Error& e) { errors.push_back(e); });
        nodeSends(row.answer);
        EXPECT_EQ(results, row.results) << row.name;
        ASSERT_EQ(static_cast<int>(errors.size()), row.errors) << row.name;
        if (row.errors) {
            EXPECT_EQ(errors[0].code, row.code) << row.name;
            EXPECT_TRUE(errors[0].message.isEmpty()) << row.name;
        }
        ASSERT_EQ(static_cast<int>(passedOn.size()), row.passed) << row.name;
        if (row.passed) {
            EXPECT_EQ(passedOn[0], row.answer) << row.name;  // passed on unchanged
        }
        EXPECT_EQ(rpc->isBusy(), row.passed > 0) << row.name;
    }
}

TEST_F(DicRpcTest, ReturnWithoutPendingCallIsNotTaken) {
    nodeSends(Dict{{"@", Binary("return")}});
    EXPECT_EQ(passedOn.size(), 1u);
}

TEST_F(DicRpcTest, OneCallAtATimeButNextMayStartFromResult) {
    int second = 0;
    rpc->call(
        "first", Dict(),
        [&](const Dict&) {
            // Works only if the rpc stops being busy before it runs the result callback; otherwise
            // this call would throw.
            rpc->call(
                "second", Dict(), [&](const Dict&) { ++second; }, nullptr);
        },
        nullptr);
    try {
        // The refused call must leave the first one in place: the next return still reaches the
        // first callback, which starts the second call.
        rpc->call("again", Dict(), nullptr, nullptr);
        ADD_FAILURE() << "a second pending call was accepted";
    } catch (const jx::core::Exception& e) {
        EXPECT_EQ(e.message, "Rpc busy");
    }
    nodeSends(Dict{{"@", Binary("return")}});
    EXPECT_TRUE(rpc->isBusy());
    nodeSends(Dict{{"@", Binary("return")}});
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(rpc->isBusy());
}

}  // namespace
}  // namespace tunnel::test
