#include <gtest/gtest.h>

#include <thread>

#include "TcpTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Timer.h"

namespace {

using jx::async::SocketReactor;
using jx::async::TcpSocket;
using jx::async::test::runToIdle;
using jx::async::test::runUntil;
using jx::core::Binary;
using jx::core::Timer;

// `mine` is connected to the blocking `peer` the test drives by hand.
class TcpSocketTransferTest : public jx::async::test::TestClockTest {
  protected:
    void SetUp() override { ASSERT_TRUE(jx::async::test::connectPair(reactor, mine, peer)); }
    void TearDown() override {
        if (mine.isValid())
            mine.disconnect(nullptr);
        EXPECT_TRUE(runToIdle(reactor));
        TestClockTest::TearDown();
    }

    // Starts a receive whose result lands in `received`; recvDone tells when it has.
    void startRecv(int maxSize, int timeoutMs) {
        recvDone = false;
        mine.recv(
            maxSize,
            [this](Binary& data) {
                received = data;
                recvDone = true;
            },
            timeoutMs);
    }
    Binary recvNow(int maxSize) {
        startRecv(maxSize, 2000);
        EXPECT_TRUE(runUntil(reactor, [&] { return recvDone; }));
        return received;
    }

    SocketReactor reactor{10};
    TcpSocket mine{&reactor};
    jx::net::Socket peer;
    Binary received;
    bool recvDone = false;
    int sent = -1;  // -1 until the send completes, then 1 or 0
};

TEST_F(TcpSocketTransferTest, BytesTravelBothWays) {
    mine.send(
        Binary("hello"), [&](bool ok) { sent = ok ? 1 : 0; }, 2000);
    ASSERT_TRUE(runUntil(reactor, [&] { return sent != -1; }));
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(jx::async::test::readAll(peer, 100), Binary("hello"));

    ASSERT_EQ(peer.send(Binary("world"), 0, 5), 5);
    EXPECT_EQ(recvNow(100), Binary("world"));
}

TEST_F(TcpSocketTransferTest, ReceiveDeliversAtMostItsLimit) {
    const Binary data = jx::async::test::pattern(1000);
    ASSERT_EQ(peer.send(data, 0, data.length()), data.length());
    Binary got = recvNow(100);
    EXPECT_EQ(got, data.sub(0, 100));
    while (got.length() < data.length()) {
        const Binary more = recvNow(100000);
        ASSERT_FALSE(more.isEmpty());
        got.append(more);
    }
    EXPECT_EQ(got, data);
}

// Receives and sends overlap on one connection; an echoing peer keeps both directions busy.
TEST_F(TcpSocketTransferTest, LargeOverlappingTransfersArriveIntact) {
    const int size = 4 * 1024 * 1024;
    const Binary data = jx::async::test::pattern(size);
    std::thread echo([&] {
        Binary chunk;
        chunk.resize(65536);
        int total = 0;
        while (total < size && peer.poll(true, false, false, 5000)) {
            const int n = peer.recv(chunk, 0, chunk.length());
            if (n <= 0)
                break;
            int out = 0;
            while (out < n) {
                const int w = peer.send(chunk, out, n - out);
                if (w <= 0)
                    return;
                out += w;
            }
            total += n;
        }
    });

    mine.send(
        data, [&](bool ok) { sent = ok ? 1 : 0; }, 10000);
    Binary echoed;
    bool failed = false;
    std::function<void()> next = [&] {
        mine.recv(
            1 << 20,
            [&](Binary& piece) {
                if (piece.isEmpty()) {
                    failed = true;
                    return;
                }
                echoed.append(piece);
                if (echoed.length() < size)
                    next();
            },
            5000);
    };
    next();
    EXPECT_TRUE(runUntil(
        reactor, [&] { return failed || (sent != -1 && echoed.length() >= size); }, 20000));
    echo.join();
    EXPECT_EQ(sent, 1);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(echoed == data);
    // A receive left pending after a failure refers to this test's locals.
    mine.disconnect(nullptr);
    EXPECT_TRUE(runToIdle(reactor));
}

TEST_F(TcpSocketTransferTest, DataBeforeTheEndIsDeliveredThenTheEndAsEmpty) {
    ASSERT_EQ(peer.send(Binary("abc"), 0, 3), 3);
    ASSERT_TRUE(peer.shutdown(0));  // stop sending
    Binary got;
    while (got.length() < 3) {
        const Binary more = recvNow(100);
        ASSERT_FALSE(more.isEmpty());
        got.append(more);
    }
    EXPECT_EQ(got, Binary("abc"));
    startRecv(100, 2000);
    ASSERT_TRUE(runUntil(reactor, [&] { return recvDone; }));
    EXPECT_TRUE(received.isEmpty());
}

TEST_F(TcpSocketTransferTest, PeerClosingEndsAPendingReceiveWithEmpty) {
    startRecv(100, -1);
    reactor.runOnce(1);
    peer.close();
    ASSERT_TRUE(runUntil(reactor, [&] { return recvDone; }));
    EXPECT_TRUE(received.isEmpty());
}

TEST_F(TcpSocketTransferTest, ReceiveTimeOutEndsWithEmpty) {
    startRecv(100, 60000);
    for (int i = 0; i < 5; ++i)
        reactor.runOnce(1);
    EXPECT_FALSE(recvDone);
    Timer::advanceTestClock(60000);
    ASSERT_TRUE(runUntil(reactor, [&] { return recvDone; }));
    EXPECT_TRUE(received.isEmpty());
    EXPECT_TRUE(mine.idle());
}

// The peer keeps draining, so every write makes progress; the deadline still ends the send as a whole.
TEST_F(TcpSocketTransferTest, SendDeadlineCoversTheWholeSendNotEachWrite) {
    const int size = 64 * 1024 * 1024;
    const uint32_t start = Timer::now();
    mine.send(
        jx::async::test::pattern(size), [&](bool ok) { sent = ok ? 1 : 0; }, 5000);
    peer.setBlocking(false);
    Binary chunk;
    chunk.resize(65536);
    long long drained = 0;
    int advanced = 0;
    while (sent == -1 && advanced < 20000) {
        for (int i = 0; i < 4; ++i) {
            const int n = peer.recv(chunk, 0, chunk.length());
            if (n > 0)
                drained += n;
        }
        reactor.runOnce(1);
        Timer::advanceTestClock(100);
        advanced += 100;
    }
    EXPECT_EQ(sent, 0);
    // On the socket's own clock: the real time a slow machine spends in the loop counts too.
    EXPECT_GE(static_cast<int32_t>(Timer::now() - start), 5000);
    EXPECT_GT(drained, 0);
    EXPECT_LT(drained, size);
}

TEST_F(TcpSocketTransferTest, SendToAResetConnectionFails) {
    peer.setLinger(true, 0);
    peer.close();
    // The first bytes may still be taken by the system before the reset has arrived.
    for (int attempt = 0; attempt < 20 && sent != 0; ++attempt) {
        sent = -1;
        mine.send(
            Binary("x"), [&](bool ok) { sent = ok ? 1 : 0; }, 2000);
        ASSERT_TRUE(runUntil(reactor, [&] { return sent != -1; }));
    }
    EXPECT_EQ(sent, 0);
}

}  // namespace
