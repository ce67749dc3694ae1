#include "tunnel_client/forward/tcp_channel/TcpChannel.h"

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
        // pumpUntilSent reads until nothing is left; on a blocking socket that last read would
        // hang the test.
        peer.setBlocking(false);
        chunk.resize(65536);
    }
    int total() const {
        int sum = 0;
        for (int n : reports)
            sum += n;
        return sum;
    }
    // Whether the reports cut the stream exactly at the ends of these blocks, never across one.
    bool reportsFollow(const std::vector<int>& blocks) const {
        size_t block = 0;
        // Counts down what is left of the current block. For blocks {10, 20} the reports 4, 6, 20
        // fit, while 15, 15 fail at once because 15 > 10.
        int left = blocks.empty() ? 0 : blocks[0];
        for (int n : reports) {
            if (block >= blocks.size() || n > left)
                return false;
            left -= n;
            if (left == 0 && ++block < blocks.size())
                left = blocks[block];
        }
        // Reports that stop short of the last block's end fail too.
        return block == blocks.size();
    }
    // Runs the selector while the peer reads, until `bytes` have been reported sent.
    bool pumpUntilSent(int bytes) {
        return runUntil(selector, [&] {
            // Reading on every check makes room for the sender; without it a block larger than the
            // socket buffers would never be sent in full.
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
    // Small blocks sit between large ones, where a single write to the system could easily run
    // over a block's end.
    const std::vector<int> blocks = {1 << 20, 10, 3000, 1 << 19};
    int all = 0;
    for (int n : blocks) {
        ASSERT_TRUE(channel->write(sized(n)));
        all += n;
    }
    ASSERT_TRUE(pumpUntilSent(all));
    EXPECT_EQ(total(), all);
    EXPECT_TRUE(reportsFollow(blocks));
    EXPECT_GT(reports.size(), blocks.size()) << "the first block should have gone in several pieces";
}

// writeDirect: straight to the system when nothing is queued, reported before it returns.
TEST_F(TcpChannelTest, DirectWriteGoesOutAtOnceAndIsReportedBeforeItReturns) {
    // The block is a temporary that ends with this statement, so the pointer is good only during
    // the call.
    ASSERT_TRUE(channel->writeDirect(sized(10).data(), 10));
    EXPECT_EQ(reports, std::vector<int>{10});
    EXPECT_EQ(channel->sendQueued(), 0);
    Binary got;
    ASSERT_EQ(jx::net::test::readSome(peer, got), 10) << "no selector cycle was needed";
}

TEST_F(TcpChannelTest, DirectWriteWaitsBehindQueuedBlocks) {
    Binary first;
    first.resize(100, 'a');
    Binary second;
    second.resize(20, 'b');
    ASSERT_TRUE(channel->write(first));
    ASSERT_TRUE(channel->writeDirect(second.data(), second.length()));
    // No selector cycle has run yet, so the first block is still queued. The direct write has to
    // line up behind it, or its bytes would overtake: 100 + 20 = 120.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(channel->sendQueued(), 120);
    Binary got;
    ASSERT_TRUE(runUntil(selector, [&] {
        while (jx::net::test::readSome(peer, got, 0) > 0) {
        }
        return got.length() == 120;
    }));
    EXPECT_EQ(got, first + second);
    EXPECT_EQ(reports, (std::vector<int>{100, 20}));
}

TEST_F(TcpChannelTest, DirectWriteOnAFullSocketQueuesTheRestOfTheBlock) {
    const int block = 1 << 20;
    ASSERT_TRUE(channel->writeDirect(sized(block).data(), block));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GT(reports[0], 0);
    EXPECT_LT(reports[0], block) << "the small buffers cannot take a whole MiB";
    // What the system did not take at once waits in the queue, so the first report and the queue
    // add up to the block.
    EXPECT_EQ(channel->sendQueued(), block - reports[0]);
    // Behind the queued rest a direct write is queued too; every report stays inside its block.
    ASSERT_TRUE(channel->writeDirect(sized(7).data(), 7));
    ASSERT_TRUE(pumpUntilSent(block + 7));
    EXPECT_EQ(total(), block + 7);
    EXPECT_TRUE(reportsFollow({block, 7}));
}

TEST_F(TcpChannelTest, ClearSendForgetsTheBlocks) {
    ASSERT_TRUE(channel->write(sized(100)));
    // Nothing has been sent at this point, so all 100 bytes are dropped, and the only report to
    // come is the 7 of the next block.
    channel->clearSend();
    ASSERT_TRUE(channel->write(sized(7)));
    ASSERT_TRUE(pumpUntilSent(7));
    EXPECT_EQ(reports, std::vector<int>{7});
}

}  // namespace
