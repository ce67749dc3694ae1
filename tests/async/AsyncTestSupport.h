#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "jx/async/Reactor.h"
#include "jx/async/SocketReactor.h"
#include "jx/core/Timer.h"
#include "jx/net/Socket.h"

namespace jx::async::test {

inline const jx::net::IpAddress kLoopback(0x7F000001u);

// Runs reactor iterations until done() holds or limitMs of real time have passed; returns done().
inline bool runUntil(Reactor& reactor, const std::function<bool()>& done, int limitMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        reactor.runOnce(5);
    }
    return true;
}

// Drives the reactor until nothing is in flight, as an owner must before destroying it.
inline bool runToIdle(Reactor& reactor) {
    return runUntil(reactor, [&] { return reactor.idle(); });
}

// Base of tests that move the test clock: it is put back after every test.
class TestClockTest : public ::testing::Test {
  protected:
    void TearDown() override { jx::core::Timer::resetTestClock(); }
};

// A non-blocking pipe; closes what is left open.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;

    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            readEnd = fds[0];
            writeEnd = fds[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void closeRead() {
        if (readEnd != -1)
            ::close(readEnd);
        readEnd = -1;
    }
    void closeWrite() {
        if (writeEnd != -1)
            ::close(writeEnd);
        writeEnd = -1;
    }
    bool put(const char* text) { return ::write(writeEnd, text, 1) == 1; }
    // Writes until the pipe is full.
    void fill() {
        char block[4096] = {};
        while (::write(writeEnd, block, sizeof(block)) > 0) {
        }
    }
};

// A listening socket on 127.0.0.1 with an ephemeral port (blocking, for the test's side).
inline jx::net::Socket listenLoopback() {
    jx::net::Socket listener(jx::net::Socket::TYPE_TCP);
    listener.setReuseAddress(true);
    listener.bind(jx::net::SocketAddress(kLoopback, 0));
    listener.listen();
    return listener;
}

// Names in a /proc/self directory (descriptors or threads), without "." and "..".
inline std::set<std::string> entries(const char* path) {
    std::set<std::string> names;
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.insert(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// The threads of the process now. A sanitizer runtime may start a helper thread of its own with the
// first thread the process creates; one thread is started and joined before the first snapshot, so that
// the helper is counted in it and not taken for a thread left behind.
inline std::set<std::string> threadsNow() {
    static const bool helperStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)helperStarted;
    return entries("/proc/self/task");
}

// Waits, bounded, until every thread of the process was already there in `before`: a joined thread's
// native thread is detached and disappears only right after its last step. Threads of earlier tests
// that end meanwhile do not matter.
inline bool threadsBackTo(const std::set<std::string>& before, int limitMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const std::set<std::string> now = entries("/proc/self/task");
        if (std::includes(before.begin(), before.end(), now.begin(), now.end()))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace jx::async::test
