#pragma once

// A network namespace of the test's own, for the network monitor's tests: a thread that leaves the
// process's namespace for a new, empty one (root only) and runs the work handed to it there. A socket
// made on that thread, and a program it starts, belong to the new namespace; the rest of the process
// stays where it was. The namespace goes when the thread ends and nothing of it remains open.
#include <dirent.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sdktest {

// The descriptors this process has open.
inline int openDescriptors() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++n;
        ::closedir(dir);
    }
    return n;
}

// Polls pred until it holds or timeoutMs pass; false on the time-out.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class NetworkNamespace {
  public:
    NetworkNamespace() {
        m_thread = std::thread([this] { _run(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ready; });
    }
    ~NetworkNamespace() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // False when the namespace could not be made (not root, or no permission in a container).
    bool isMade() const { return m_made; }

    // Runs fn on the namespace's thread and waits for it.
    void run(const std::function<void()>& fn) {
        bool done = false;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_work.push_back([&] {
            fn();
            std::lock_guard<std::mutex> guard(m_mutex);
            done = true;
        });
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return done; });
    }

    // Runs "ip <words>" in the namespace; true when it succeeded.
    bool ip(const std::vector<std::string>& words) {
        bool ok = false;
        run([&] {
            std::vector<std::string> args{"ip"};
            args.insert(args.end(), words.begin(), words.end());
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            pid_t pid = -1;
            if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
                return;
            int status = 0;
            ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        });
        return ok;
    }

  private:
    void _run() {
        const bool made = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_made = made;
        m_ready = true;
        m_changed.notify_all();
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            if (m_work.empty())
                return;
            std::function<void()> work = std::move(m_work.front());
            m_work.pop_front();
            lock.unlock();
            work();
            lock.lock();
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_work;
    bool m_ready = false;
    bool m_made = false;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace sdktest
