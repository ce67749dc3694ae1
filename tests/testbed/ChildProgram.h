#pragma once

// A testbed program (protect-node, protect-api, run-service) as a child process with its standard
// streams on pipes, as the tests drive them: commands in, lines out, every read bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace testbed::probe {

// Owns the process: the destructor writes "quit" on its standard input and kills it (by its process
// id) if it has not ended within 5 s.
class ChildProgram {
  public:
    using SteadyClock = std::chrono::steady_clock;

    // argv[0] is the program's path, or a name looked up on the PATH.
    explicit ChildProgram(const std::vector<std::string>& argv) {
        // A program that died must fail the test, not end the test process with the first write.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (argv.empty() || posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    ~ChildProgram() {
        if (m_pid > 0) {
            write("quit");
            if (!exited(5000)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &m_status, 0);
            }
        }
        for (int fd : {m_in, m_out, m_err}) {
            if (fd >= 0)
                close(fd);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    void write(const std::string& line) { sendAllTo(m_in, line + "\n"); }
    // The program sees the end of its standard input.
    void closeInput() {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    void sendSignal(int number) {
        if (m_pid > 0)
            kill(m_pid, number);
    }

    // The next line on standard output or standard error; empty on time-out or end.
    std::string outLine(int timeoutMs = 5000) { return lineOf(m_out, m_outBuffer, timeoutMs); }
    std::string errLine(int timeoutMs = 5000) { return lineOf(m_err, m_errBuffer, timeoutMs); }
    // True when the program ended within timeoutMs; exitStatus() is then valid.
    bool exited(int timeoutMs) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (m_pid <= 0 || waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            if (SteadyClock::now() >= deadline)
                return false;
            usleep(10000);
        }
    }
    int exitStatus() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }

  private:
    static void sendAllTo(int fd, const std::string& text) {
        size_t at = 0;
        while (fd >= 0 && at < text.size()) {
            ssize_t w = ::write(fd, text.data() + at, text.size() - at);
            if (w <= 0)
                return;
            at += static_cast<size_t>(w);
        }
    }
    static std::string lineOf(int fd, std::string& buffer, int timeoutMs) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return "";
            char chunk[4096];
            ssize_t r = read(fd, chunk, sizeof chunk);
            if (r <= 0)
                return "";
            buffer.append(chunk, static_cast<size_t>(r));
        }
    }

    pid_t m_pid = -1;
    int m_status = 0;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outBuffer;
    std::string m_errBuffer;
};

}  // namespace testbed::probe
