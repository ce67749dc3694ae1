#pragma once

// A child process made by fork() inside a test: the child runs a function and ends, the parent waits for
// it, bounded, and kills it when the bound passes. The child ends with _exit (no destructors, no test
// framework), or with exit, which runs the exit handlers and the destructors of static objects, the
// library's included, as a host's child returning from main does.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace forktest {

// Whether this process is a child made by Child.
inline bool& inForkedChild() {
    static bool inChild = false;
    return inChild;
}

class Child {
  public:
    enum class End { QuickExit, Exit };

    // body's result becomes the child's exit status.
    explicit Child(const std::function<int()>& body, End end = End::QuickExit) {
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        inForkedChild() = true;
        const int status = body();
        if (end == End::Exit)
            std::exit(status);
        ::_exit(status);
    }
    ~Child() {
        if (m_pid > 0 && !m_done) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    // The exit status, or -1 when the child did not end normally within limitMs (it is then killed).
    int wait(int limitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (m_pid > 0 && !m_done) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_done = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                m_done = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_status;
    }

  private:
    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = -1;
};

}  // namespace forktest
