#include "jx/async/SocketReactor.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "jx/core/Array.h"
#include "jx/core/Assert.h"
#include "jx/core/Thread.h"
#include "jx/core/Timer.h"
#include "reactor/internal/ReactorImpl.h"
#include "reactor/internal/WaitTable.h"

namespace jx::async {

namespace {

constexpr const char* kSource = "jx6/modules/async/src/reactor/SocketReactor";
// Errors and hang-ups are reported by poll whether asked for or not; their bits matter here for
// matching revents, so that a waiting reader is woken to find the failure itself.
constexpr short kReadMask = POLLIN | POLLRDNORM | POLLRDBAND | POLLERR | POLLHUP;
constexpr short kWriteMask = POLLOUT | POLLWRBAND | POLLERR;
constexpr short kExceptMask = POLLPRI;
constexpr size_t kPollInitial = 32;
constexpr size_t kPollShrinkAbove = 64;

using Slot = detail::WaitTable::Slot;

}  // namespace

struct SocketReactor::Impl : Reactor::Impl {
    explicit Impl(int checkIntervalMs) : checkTimer(checkIntervalMs < 0 ? 0 : checkIntervalMs) {
        pollFds.reserve(kPollInitial);
    }

    detail::WaitTable waits;
    std::vector<pollfd> pollFds;  // reused from one poll to the next
    jx::core::Array<detail::FdInterest> interests;
    jx::core::Timer checkTimer;
};

SocketReactor::SocketReactor(int checkIntervalMs) : Reactor(std::make_unique<Impl>(checkIntervalMs)) {}

SocketReactor::~SocketReactor() {
    JX_ASSERT(this->idle(), kSource);
}

SocketReactor::Impl& SocketReactor::_self() {
    // The cast holds because the only constructor hands the base a SocketReactor::Impl.
    return static_cast<Impl&>(_state());
}

const SocketReactor::Impl& SocketReactor::_self() const {
    return static_cast<const Impl&>(_state());
}

void SocketReactor::waitRead(int fd, std::function<void(bool)> callback, int timeoutMs) {
    _checkThread();
    Impl& s = _self();
    s.waits.occupy(fd, Slot::Read, std::move(callback), timeoutMs, s.queue, s.flight);
}

void SocketReactor::waitWrite(int fd, std::function<void(bool)> callback, int timeoutMs) {
    _checkThread();
    Impl& s = _self();
    s.waits.occupy(fd, Slot::Write, std::move(callback), timeoutMs, s.queue, s.flight);
}

void SocketReactor::waitExcept(int fd, std::function<void(bool)> callback, int timeoutMs) {
    _checkThread();
    Impl& s = _self();
    s.waits.occupy(fd, Slot::Except, std::move(callback), timeoutMs, s.queue, s.flight);
}

void SocketReactor::cancelRead(int fd) {
    _checkThread();
    Impl& s = _self();
    s.waits.cancel(fd, Slot::Read, s.queue, s.flight);
}

void SocketReactor::cancelWrite(int fd) {
    _checkThread();
    Impl& s = _self();
    s.waits.cancel(fd, Slot::Write, s.queue, s.flight);
}

void SocketReactor::cancelExcept(int fd) {
    _checkThread();
    Impl& s = _self();
    s.waits.cancel(fd, Slot::Except, s.queue, s.flight);
}

bool SocketReactor::canWaitRead(int fd) const {
    return _self().waits.canWait(fd, Slot::Read);
}

bool SocketReactor::canWaitWrite(int fd) const {
    return _self().waits.canWait(fd, Slot::Write);
}

bool SocketReactor::canWaitExcept(int fd) const {
    return _self().waits.canWait(fd, Slot::Except);
}

void SocketReactor::forget(int fd) {
    _checkThread();
    Impl& s = _self();
    s.waits.forget(fd, s.flight);
}

void SocketReactor::_wait(int ms) {
    Impl& s = _self();
    // This snapshot is kept until after the poll: row i of interests and entry i of pollFds
    // describe the same descriptor.
    s.waits.interests(s.interests);
    const size_t rows = static_cast<size_t>(s.interests.count());
    if (rows == 0) {
        // Nothing to poll: still honour the time bound, but never block without one.
        jx::core::Thread::sleep(ms);
        return;
    }

    s.pollFds.resize(rows);
    for (size_t i = 0; i < rows; ++i) {
        const detail::FdInterest& row = s.interests[static_cast<int>(i)];
        short events = 0;
        if (row.read)
            events |= kReadMask;
        if (row.write)
            events |= kWriteMask;
        if (row.except)
            events |= kExceptMask;
        s.pollFds[i] = pollfd{row.fd, events, 0};
    }

    const int n = ::poll(s.pollFds.data(), static_cast<nfds_t>(rows), ms < 0 ? -1 : ms);
    // An interrupted poll is treated like one that found nothing: the waits stay and the next
    // iteration polls again.
    if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "[jx_async] SocketReactor poll failed: errno=%d\n", errno);
        // The waits stay registered; a failing poll must not spin the driving thread.
        jx::core::Thread::sleep(1);
    }
    if (n > 0) {
        for (size_t i = 0; i < rows; ++i) {
            const detail::FdInterest& row = s.interests[static_cast<int>(i)];
            const short got = s.pollFds[i].revents;
            // POLLERR wakes readers and writers; POLLHUP wakes readers only.
            if (row.read && (got & kReadMask))
                s.waits.markReady(row.fd, Slot::Read);
            if (row.write && (got & kWriteMask))
                s.waits.markReady(row.fd, Slot::Write);
            if (row.except && (got & kExceptMask))
                s.waits.markReady(row.fd, Slot::Except);
        }
        // Callbacks run only after every row has been marked, because they may add, cancel or
        // forget waits.
        s.waits.dispatch(true, s.flight);
    }

    // Releases room left over from a burst of descriptors. With room for 200 and 40 rows, 200
    // exceeds both 64 and 160, so the array is replaced by one with room for 40; with 10 rows the
    // new one gets 32.
    if (s.pollFds.capacity() > kPollShrinkAbove && s.pollFds.capacity() > rows * 4) {
        std::vector<pollfd> smaller;
        smaller.reserve(rows < kPollInitial ? kPollInitial : rows);
        s.pollFds.swap(smaller);
    }
}

int SocketReactor::_nextTick() {
    Impl& s = _self();
    // With 300 ms left on the check timer, a caller's bound of -1 and no armed delay, runOnce
    // polls for at most 300 ms.
    if (s.checkTimer.interval() != 0)
        return s.checkTimer.remaining();
    // Without an interval the check runs on every iteration, and the poll must not outlast the
    // earliest wait deadline, or a caller without a bound would never see that time-out.
    return s.waits.nextDeadline();
}

void SocketReactor::_tick() {
    Impl& s = _self();
    if (!s.checkTimer.expired())
        return;
    s.checkTimer.advance();
    s.waits.markTimedOut();
    s.waits.dispatch(false, s.flight);
    // Dispatch leaves emptied groups in place; purging last removes those no callback has filled
    // again, which frees their places in the table.
    s.waits.purge();
}

}  // namespace jx::async
