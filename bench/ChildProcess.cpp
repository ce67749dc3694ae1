/*
 * Runs a program with fork and exec and talks to it over pipes. When piped, a reader thread splits
 * the program's output into lines and queues them under m_lock, and waitForLine consumes that
 * queue. Stopping requests an exit, polls for it, falls back to SIGKILL, and only then closes the
 * input and joins the reader.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace bench {

namespace {

// Our environment with the given NAME=VALUE entries replacing or adding to it.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // The compared length includes the '=', so a change "A=1" replaces "A=0" but leaves "AB=2"
        // alone. Every change must therefore contain a '='.
        for (const std::string& c : changes)
            replaced = replaced || entry.compare(0, c.find('=') + 1, c, 0, c.find('=') + 1) == 0;
        if (!replaced)
            out.push_back(entry);
    }
    out.insert(out.end(), changes.begin(), changes.end());
    return out;
}

// The pointers alias the strings, so `texts` must outlive them and stay unmodified. execve needs
// the closing null.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(&t[0]);
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(std::string name, const std::vector<std::string>& argv, bool piped,
                           const std::vector<std::string>& environment)
    : m_name(std::move(name)) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(environment);
    // Built before fork, because allocating memory in the child of a threaded process could
    // deadlock.
    std::vector<char*> argp = pointersTo(args);
    std::vector<char*> envp = pointersTo(env);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps our pipe ends out of other programs started meanwhile, which would delay
    // end-of-file. On failure m_pid stays -1, so started() is false.
    if (piped && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0))
        return;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        // Only calls that are safe after fork in a threaded process from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid reveals that.
        if (getppid() != parent)
            _exit(127);
        dup2(piped ? in[0] : null, STDIN_FILENO);
        dup2(piped ? out[1] : null, STDOUT_FILENO);
        // Sockets of the benchmark must not live on in the program.
        close_range(3, ~0U, 0);
        execve(argp[0], argp.data(), envp.data());
        // A failed exec shows up as exit status 127, not through started(). _exit skips the exit
        // handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    if (null >= 0)
        close(null);
    if (piped) {
        // With our copy of out[1] open, the reader would never see end-of-file.
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        if (m_pid > 0)
            m_reader = std::thread([this, fd = out[0]] { _readOutput(fd); });
        else
            close(out[0]);
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

void ChildProcess::_readOutput(int fd) {
    // Keeps an unfinished line between reads: "READY\nPA" queues "READY" and holds "PA" until its
    // newline arrives.
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t r = read(fd, chunk, sizeof chunk);
        if (r <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(r));
        std::lock_guard<std::mutex> guard(m_lock);
        for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1))
            m_lines.push_back(buffer.substr(0, end));
        m_arrived.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> guard(m_lock);
    m_ended = true;
    m_arrived.notify_all();
}

std::string ChildProcess::waitForLine(const std::string& prefix, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        // Queued lines are searched before m_ended is checked, so output written just before the
        // program exited is still found.
        while (!m_lines.empty()) {
            std::string line = std::move(m_lines.front());
            m_lines.pop_front();
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line;
        }
        if (m_ended)
            return "";
        if (m_arrived.wait_until(guard, deadline) == std::cv_status::timeout && m_lines.empty())
            return "";
    }
}

bool ChildProcess::outputEnded() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ended;
}

void ChildProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    // write may take only part of the text. A program that is gone raises SIGPIPE, which main
    // ignores, so write fails instead.
    for (size_t at = 0; m_in >= 0 && at < text.size();) {
        const ssize_t w = write(m_in, text.data() + at, text.size() - at);
        if (w <= 0)
            return;
        at += static_cast<size_t>(w);
    }
}

void ChildProcess::closeInput() {
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
}

// Polls every 10 ms, and at least once even with a timeout of 0.
bool ChildProcess::_waitExit(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(10000);
    }
}

bool ChildProcess::stop(const std::string& quit, int graceMs) {
    if (m_pid > 0) {
        if (quit.empty())
            kill(m_pid, SIGTERM);
        else
            send(quit);
        if (!_waitExit(graceMs)) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &m_status, 0);
            // A forced kill counts as failure, whatever status waitpid stored.
            m_status = -1;
        }
        // A reaped pid can be reused, so it must not be signalled again; a repeated stop() just
        // returns the same result.
        m_pid = -1;
    }
    closeInput();
    if (m_reader.joinable())
        m_reader.join();
    // Death by an unhandled SIGTERM is not a normal exit and gives false, as does a program that
    // was never started.
    return m_status >= 0 && WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
}

}  // namespace bench
