#include "tunnel_client/client/ProtocolChannel.h"

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"

namespace tunnel::test {
namespace {

// Builds the string from numbers because a plain literal would end at its first zero byte.
std::string str(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

TEST(ProtocolChannelDictionary, ZeroMakeRequestBytes) {
    const Dict request{{"method", Binary("zero_make")}, {"@", Binary("call")}};
    // "@" comes first although the request lists it last: the output follows the dictionary's own
    // order, not that of the initializer.
    const std::string expected =
        "@" + str({0, 4, 0, 0, 0}) + "call" + "method" + str({0, 9, 0, 0, 0}) + "zero_make";
    EXPECT_EQ(text(ProtocolChannel::encodeDictionary(request)), expected);
}

TEST(ProtocolChannelDictionary, DecodeTable) {
    struct Row {
        const char* name;
        std::string body;
        std::map<std::string, std::string> expected;
    };
    // Decoding never fails as a whole; it stops at the first broken entry and keeps those before
    // it. In the first row 5 bytes are announced and 2 follow. In the third, b has only three of
    // its four length bytes, so a alone survives.
    const Row rows[] = {
        {"value shorter than announced", "a" + str({0, 5, 0, 0, 0}) + "xy", {}},
        {"repeated key keeps the later value",
         "k" + str({0, 1, 0, 0, 0}) + "1" + "k" + str({0, 1, 0, 0, 0}) + "2",
         {{"k", "2"}}},
        {"malformed tail keeps what came before",
         "a" + str({0, 1, 0, 0, 0}) + "x" + "b" + str({0, 9, 0, 0}),
         {{"a", "x"}}},
        {"empty value", "e" + str({0, 0, 0, 0, 0}), {{"e", ""}}},
    };
    for (const Row& row : rows) {
        const Dict d = ProtocolChannel::decodeDictionary(bytes(row.body));
        std::map<std::string, std::string> got;
        for (const auto& entry : d)
            got[entry.first.utf8()] = text(entry.second);
        EXPECT_EQ(got, row.expected) << row.name;
    }
}

using Pair = ChannelPair<ProtocolChannel>;

TEST(ProtocolChannelFrames, IncomingFramesAreRoutedByPrefix) {
    struct Row {
        const char* name;
        std::string payload;
        int dictionaries;
        int data;
    };
    const std::string goodDict = text(ProtocolChannel::encodeDictionary(Dict{{"@", Binary("x")}}));
    const Row rows[] = {
        {"tunnel data", str({1, 2}) + "ab", 0, 1},
        {"dictionary", str({1, 1}) + goodDict, 1, 0},
        {"wrong first byte", str({2, 1}) + goodDict, 0, 0},
        {"single byte", str({1}), 0, 0},
        {"unknown kind", str({1, 3}) + "ab", 0, 0},
        {"dictionary that decodes to nothing", str({1, 1}) + "a" + str({0, 5, 0, 0, 0}) + "xy", 0, 0},
    };
    for (const Row& row : rows) {
        Pair pair;
        int dictionaries = 0;
        std::vector<std::string> data;
        ChannelHandler handler;
        handler.onDictionary = [&](Dict&) { ++dictionaries; };
        handler.onData = [&](Binary& b) { data.push_back(text(b)); };
        pair.channel->setHandler(&handler);
        pair.peerWrite(rawFrame(bytes(row.payload)));
        EXPECT_EQ(dictionaries, row.dictionaries) << row.name;
        ASSERT_EQ(static_cast<int>(data.size()), row.data) << row.name;
        if (row.data == 1) {
            EXPECT_EQ(data[0], "ab") << row.name;
        }
    }
}

TEST(ProtocolChannelFrames, FramesSplitAcrossReadsArriveWhole) {
    const std::string dictionary = text(ProtocolChannel::encodeDictionary(Dict{{"@", Binary("x")}}));
    const std::string stream =
        rawFrame(bytes(str({1, 2}) + "data")) + rawFrame(bytes(str({1, 1}) + dictionary));
    // Cuts inside the size header, inside the prefix, inside a body, and between the frames.
    for (const size_t cut : {2u, 5u, 8u, 10u}) {
        Pair pair;
        std::vector<std::string> data;
        int dictionaries = 0;
        ChannelHandler handler;
        handler.onData = [&](Binary& b) { data.push_back(text(b)); };
        handler.onDictionary = [&](Dict& d) { dictionaries += text(d["@"]) == "x" ? 1 : 0; };
        pair.channel->setHandler(&handler);
        pair.peerWrite(stream.substr(0, cut));
        pair.peerWrite(stream.substr(cut));
        EXPECT_EQ(data, std::vector<std::string>{"data"}) << "cut at " << cut;
        EXPECT_EQ(dictionaries, 1) << "cut at " << cut;
    }
}

// The owner sets its handler once the connection is up; a frame read before that is no one's.
TEST(ProtocolChannelFrames, FramesBeforeTheHandlerAreDroppedAndLaterOnesDelivered) {
    Pair pair;
    const std::string dictionary = text(ProtocolChannel::encodeDictionary(Dict{{"@", Binary("return")}}));
    pair.peerWrite(rawFrame(bytes(str({1, 2}) + "early")) + rawFrame(bytes(str({1, 1}) + dictionary)));
    std::vector<std::string> data;
    int dictionaries = 0;
    ChannelHandler handler;
    handler.onData = [&](Binary& b) { data.push_back(text(b)); };
    handler.onDictionary = [&](Dict&) { ++dictionaries; };
    pair.channel->setHandler(&handler);
    pair.peerWrite(rawFrame(bytes(str({1, 2}) + "late")) + rawFrame(bytes(str({1, 1}) + dictionary)));
    EXPECT_EQ(data, std::vector<std::string>{"late"});
    EXPECT_EQ(dictionaries, 1);
}

TEST(ProtocolChannelFrames, OutgoingFramesCarryPrefix) {
    Pair pair;
    ASSERT_TRUE(pair.channel->sendData(bytes("hello")));
    ASSERT_TRUE(pair.channel->sendDictionary(Dict{{"@", Binary("call")}}));
    // The size counts its own four bytes: 4 + 2 + 5 for "hello" is 11. The dictionary body takes 1
    // + 1 + 4 + 4 = 10 bytes, which makes 16.
    const std::string expected =
        str({11, 0, 0, 0, 1, 2}) + "hello" + str({16, 0, 0, 0, 1, 1}) + "@" + str({0, 4, 0, 0, 0}) + "call";
    EXPECT_EQ(pair.peerRead(), expected);
}

}  // namespace
}  // namespace tunnel::test
