#include "socket/BoundSockets.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace jx::net {

namespace {

std::mutex& lock() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: fork may come during exit
    return *mutex;
}

std::set<int>& descriptors() {
    static std::set<int>* held = new std::set<int>;
    return *held;
}

// The child has only the thread that forked, which holds the lock since the prepare handler.
void releaseInChild() {
    const int empty = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : descriptors()) {
        if (empty < 0 || ::dup3(empty, fd, O_CLOEXEC) < 0)
            ::close(fd);
    }
    if (empty >= 0)
        ::close(empty);
    descriptors().clear();
    lock().unlock();
}

void registerOnce() {
    static std::once_flag once;
    std::call_once(once,
                   [] { ::pthread_atfork([] { lock().lock(); }, [] { lock().unlock(); }, releaseInChild); });
}

}  // namespace

void BoundSockets::add(int fd) {
    registerOnce();
    std::lock_guard<std::mutex> guard(lock());
    descriptors().insert(fd);
}

void BoundSockets::closeAndForget(int fd) {
    std::lock_guard<std::mutex> guard(lock());
    descriptors().erase(fd);
    ::close(fd);
}

}  // namespace jx::net
