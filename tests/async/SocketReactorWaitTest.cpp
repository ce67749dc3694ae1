#include "jx/async/SocketReactor.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTestSupport.h"
#include "jx/core/Semaphore.h"
#include "jx/core/Timer.h"

namespace {

using jx::async::SocketReactor;
using jx::async::test::Pipe;
using jx::async::test::runToIdle;
using jx::async::test::runUntil;
using jx::core::Timer;

// -1: not called yet; 0: called with false; 1: called with true. Each must be called at most once.
struct Outcome {
    int value = -1;
    int calls = 0;
    std::function<void(bool)> callback() {
        return [this](bool v) {
            value = v ? 1 : 0;
            ++calls;
        };
    }
};

class SocketReactorWaitTest : public jx::async::test::TestClockTest {
  protected:
    void TearDown() override {
        EXPECT_TRUE(runToIdle(reactor));
        TestClockTest::TearDown();
    }

    SocketReactor reactor{10};
    Pipe pipe;
};

// What a descriptor reports and which of its waiters that wakes.
struct ReadinessRow {
    const char* name;
    int (*prepare)(Pipe& pipe, jx::net::Socket& a, jx::net::Socket& b);
    bool read;
    bool write;
    bool except;
    int readExpect;  // 1: completed with true; -1: still waiting
    int writeExpect;
    int exceptExpect;
};

void PrintTo(const ReadinessRow& row, std::ostream* os) {
    *os << row.name;
}

class SocketReactorReadinessTest : public SocketReactorWaitTest,
                                   public ::testing::WithParamInterface<ReadinessRow> {};

TEST_P(SocketReactorReadinessTest, WakesTheWaitersTheEventsConcern) {
    const ReadinessRow& row = GetParam();
    jx::net::Socket a;
    jx::net::Socket b;
    const int fd = row.prepare(pipe, a, b);
    ASSERT_NE(fd, -1);
    Outcome read, write, except;
    if (row.read)
        reactor.waitRead(fd, read.callback(), -1);
    if (row.write)
        reactor.waitWrite(fd, write.callback(), -1);
    if (row.except)
        reactor.waitExcept(fd, except.callback(), -1);

    EXPECT_TRUE(runUntil(reactor, [&] {
        return (row.readExpect != 1 || read.value == 1) && (row.writeExpect != 1 || write.value == 1) &&
               (row.exceptExpect != 1 || except.value == 1);
    }));
    for (int i = 0; i < 3; ++i)
        reactor.runOnce(0);
    EXPECT_EQ(read.value, row.read ? row.readExpect : -1);
    EXPECT_EQ(write.value, row.write ? row.writeExpect : -1);
    EXPECT_EQ(except.value, row.except ? row.exceptExpect : -1);
    EXPECT_LE(read.calls + write.calls + except.calls, 3);

    reactor.cancelRead(fd);
    reactor.cancelWrite(fd);
    reactor.cancelExcept(fd);
    EXPECT_TRUE(runToIdle(reactor));
}

int dataInPipe(Pipe& pipe, jx::net::Socket&, jx::net::Socket&) {
    pipe.put("x");
    return pipe.readEnd;
}
int emptyPipe(Pipe& pipe, jx::net::Socket&, jx::net::Socket&) {
    return pipe.readEnd;
}
// The read end reports POLLHUP alone.
int writerGone(Pipe& pipe, jx::net::Socket&, jx::net::Socket&) {
    pipe.closeWrite();
    return pipe.readEnd;
}
// A full pipe's write end reports POLLERR alone (no room, so no POLLOUT).
int readerGoneFromFullPipe(Pipe& pipe, jx::net::Socket&, jx::net::Socket&) {
    pipe.fill();
    pipe.closeRead();
    return pipe.writeEnd;
}
// Urgent data makes the receiver report POLLPRI.
int urgentByte(Pipe&, jx::net::Socket& a, jx::net::Socket& b) {
    jx::net::Socket listener = jx::async::test::listenLoopback();
    a = jx::net::Socket(jx::net::Socket::TYPE_TCP);
    if (!a.connect(listener.localAddress()) || !listener.accept(b))
        return -1;
    if (::send(a.handle(), "!", 1, MSG_OOB) != 1)
        return -1;
    return b.handle();
}

INSTANTIATE_TEST_SUITE_P(
    Events, SocketReactorReadinessTest,
    ::testing::Values(ReadinessRow{"DataWakesTheReader", dataInPipe, true, false, false, 1, -1, -1},
                      ReadinessRow{"NothingWakesNobody", emptyPipe, true, false, true, -1, -1, -1},
                      ReadinessRow{"HangUpWakesTheReaderOnly", writerGone, true, true, false, 1, -1, -1},
                      ReadinessRow{"ErrorWakesReaderAndWriter", readerGoneFromFullPipe, true, true, false, 1,
                                   1, -1},
                      ReadinessRow{"UrgentDataWakesExcept", urgentByte, false, false, true, -1, -1, 1}),
    [](const ::testing::TestParamInfo<ReadinessRow>& info) { return std::string(info.param.name); });

TEST_F(SocketReactorWaitTest, ZeroTimeOutIsRefusedWithFalseLaterEvenWhenReady) {
    pipe.put("x");
    Outcome read;
    reactor.waitRead(pipe.readEnd, read.callback(), 0);
    EXPECT_EQ(read.calls, 0);  // never inside the call
    EXPECT_TRUE(reactor.canWaitRead(pipe.readEnd));
    reactor.runOnce(0);
    EXPECT_EQ(read.value, 0);
}

TEST_F(SocketReactorWaitTest, DescriptorMinusOneIsRefusedWithFalse) {
    Outcome read;
    reactor.waitRead(-1, read.callback(), -1);
    reactor.runOnce(0);
    EXPECT_EQ(read.value, 0);
}

TEST_F(SocketReactorWaitTest, ASecondWaiterIsRefusedAndTheFirstKeepsTheSlot) {
    Outcome first, second;
    reactor.waitRead(pipe.readEnd, first.callback(), -1);
    reactor.waitRead(pipe.readEnd, second.callback(), -1);
    EXPECT_FALSE(reactor.canWaitRead(pipe.readEnd));
    EXPECT_TRUE(reactor.canWaitWrite(pipe.readEnd));
    reactor.runOnce(0);
    EXPECT_EQ(second.value, 0);
    EXPECT_EQ(first.value, -1);
    pipe.put("x");
    EXPECT_TRUE(runUntil(reactor, [&] { return first.value != -1; }));
    EXPECT_EQ(first.value, 1);
    EXPECT_TRUE(reactor.canWaitRead(pipe.readEnd));
}

TEST_F(SocketReactorWaitTest, CancelCallsBackWithFalseAtTheNextDrain) {
    Outcome read;
    reactor.waitRead(pipe.readEnd, read.callback(), -1);
    reactor.cancelRead(pipe.readEnd);
    EXPECT_EQ(read.calls, 0);
    EXPECT_TRUE(reactor.canWaitRead(pipe.readEnd));
    reactor.cancelRead(pipe.readEnd);  // nothing left to cancel
    reactor.runOnce(0);
    EXPECT_EQ(read.value, 0);
    EXPECT_EQ(read.calls, 1);
}

// Both descriptors are ready in one poll; whichever completes first cancels the other, empties its
// pipe and waits on it again. The cancelled waiter is called once, with false, and the readiness found
// for it must not complete the new waiter, since that descriptor is no longer readable.
TEST_F(SocketReactorWaitTest, CancellingAWaitAlreadyFoundReadyCallsItOnceWithFalse) {
    Pipe other;
    pipe.put("x");
    other.put("x");
    Outcome a, b, late;
    auto firstTakesBoth = [&](Outcome& self, Pipe& peer, bool v) {
        self.callback()(v);
        if (!v)
            return;
        reactor.cancelRead(peer.readEnd);
        char byte;
        EXPECT_EQ(::read(peer.readEnd, &byte, 1), 1);
        reactor.waitRead(peer.readEnd, late.callback(), -1);
    };
    reactor.waitRead(
        pipe.readEnd, [&](bool v) { firstTakesBoth(a, other, v); }, -1);
    reactor.waitRead(
        other.readEnd, [&](bool v) { firstTakesBoth(b, pipe, v); }, -1);
    for (int i = 0; i < 3; ++i)
        reactor.runOnce(0);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(a.value + b.value, 1);  // one true, one false
    EXPECT_EQ(late.calls, 0);
    // The cancelled waiters still run, and they refer to this test's locals.
    reactor.cancelRead(pipe.readEnd);
    reactor.cancelRead(other.readEnd);
    EXPECT_TRUE(runToIdle(reactor));
}

TEST_F(SocketReactorWaitTest, ForgetDropsTheWaitersWithoutCallingThem) {
    Outcome read, except;
    pipe.put("x");
    reactor.waitRead(pipe.readEnd, read.callback(), -1);
    reactor.waitExcept(pipe.readEnd, except.callback(), 1000);
    reactor.forget(pipe.readEnd);
    EXPECT_TRUE(reactor.idle());
    reactor.runOnce(0);
    EXPECT_EQ(read.calls + except.calls, 0);
    EXPECT_TRUE(reactor.canWaitRead(pipe.readEnd));
}

// The check runs every 1000 ms on a fixed grid: a deadline that passes between two checks is found
// at the next one.
TEST_F(SocketReactorWaitTest, TimeOutsAreFoundOnTheCheckGrid) {
    SocketReactor slow(1000);
    Outcome read;
    slow.waitRead(pipe.readEnd, read.callback(), 1500);
    slow.runOnce(0);
    Timer::advanceTestClock(1200);  // check due; deadline not passed
    slow.runOnce(0);
    EXPECT_EQ(read.calls, 0);
    Timer::advanceTestClock(400);  // deadline passed; next check at 2000
    slow.runOnce(0);
    EXPECT_EQ(read.calls, 0);
    Timer::advanceTestClock(400);
    slow.runOnce(0);
    EXPECT_EQ(read.value, 0);
    EXPECT_TRUE(slow.idle());
}

TEST_F(SocketReactorWaitTest, UnboundedRunOnceBlocksInPollUntilADescriptorIsReady) {
    SocketReactor unchecked(0);
    Outcome read;
    unchecked.waitRead(pipe.readEnd, read.callback(), -1);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipe.put("x");
    });
    unchecked.runOnce(-1);
    writer.join();
    EXPECT_EQ(read.value, 1);
}

// Without a check interval, the poll of an unbounded runOnce still ends at the earliest wait deadline;
// the writer only unblocks a reactor that would otherwise wait forever.
TEST_F(SocketReactorWaitTest, UnboundedRunOnceWithoutCheckIntervalEndsAtTheDeadline) {
    SocketReactor unchecked(0);
    Outcome read;
    unchecked.waitRead(pipe.readEnd, read.callback(), 30);
    jx::core::Semaphore finished;
    std::thread rescuer([&] {
        if (!finished.wait(3000))
            pipe.put("x");
    });
    const auto start = std::chrono::steady_clock::now();
    while (read.calls == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        unchecked.runOnce(-1);
    finished.signal(1);
    rescuer.join();
    EXPECT_EQ(read.value, 0);
}

}  // namespace
