#include "TcpChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "NetTestSupport.h"

namespace {

using jx::core::Binary;
using jx::net::Socket;
using jx::net::SocketEventSelector;
using jx::net::TcpChannel;
using jx::net::test::runUntil;

Binary sized(int n) {
    Binary b;
    b.resize(n, 0x42);
    return b;
}

class TcpChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Socket mine;
        jx::net::test::tcpPair(peer, mine);
        // Small buffers make the system take a large block in several pieces.
        mine.setSendBufferSize(16384);
        peer.setRecvBufferSize(16384);
        channel = std::make_unique<TcpChannel>(&mine, &selector);
        channel->onSent = [this](int n) { reports.push_back(n); };
        peer.setBlocking(false);
        chunk.resize(65536);
    }
    int total() const {
        int sum = 0;
        for (int n : reports)
            sum += n;
        return sum;
    }
    // Runs the selector while the peer reads, until `bytes` have been reported sent.
    bool pumpUntilSent(int bytes) {
        return runUntil(selector, [&] {
            while (peer.recv(chunk, 0, chunk.length()) > 0) {
            }
            return total() >= bytes;
        });
    }

    SocketEventSelector selector{1000};
    Socket peer;
    std::unique_ptr<TcpChannel> channel;
    std::vector<int> reports;
    Binary chunk;
};

TEST_F(TcpChannelTest, EachReportCoversOneBlock) {
    ASSERT_TRUE(channel->write(sized(10)));
    ASSERT_TRUE(channel->write(sized(20)));
    ASSERT_TRUE(pumpUntilSent(30));
    EXPECT_EQ(reports, (std::vector<int>{10, 20}));
}

TEST_F(TcpChannelTest, PartlySentBlockIsReportedInPiecesThatNeverCrossItsEnd) {
    const std::vector<int> blocks = {1 << 20, 10, 3000, 1 << 19};
    int all = 0;
    for (int n : blocks) {
        ASSERT_TRUE(channel->write(sized(n)));
        all += n;
    }
    ASSERT_TRUE(pumpUntilSent(all));
    EXPECT_EQ(total(), all);
    // The reports split the stream exactly at the block ends.
    size_t block = 0;
    int left = blocks[0];
    for (int n : reports) {
        ASSERT_LT(block, blocks.size());
        ASSERT_LE(n, left) << "a report crossed the end of block " << block;
        left -= n;
        if (left == 0 && ++block < blocks.size())
            left = blocks[block];
    }
    EXPECT_EQ(block, blocks.size());
    EXPECT_GT(reports.size(), blocks.size()) << "the first block should have gone in several pieces";
}

TEST_F(TcpChannelTest, ClearSendForgetsTheBlocks) {
    ASSERT_TRUE(channel->write(sized(100)));
    channel->clearSend();
    ASSERT_TRUE(channel->write(sized(7)));
    ASSERT_TRUE(pumpUntilSent(7));
    EXPECT_EQ(reports, std::vector<int>{7});
}

}  // namespace
