#pragma once

// A program the product-path benchmark runs beside itself (a testbed peer, a relay, the library's host).
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Owns the process. With `piped`, its standard input is a pipe from us and its standard output is read
// line by line by a thread of this object, so a chatty program never blocks on a full pipe; without,
// both are /dev/null. Standard error is the benchmark's. The kernel ends the program should the
// benchmark die first, so start it from the main thread (the signal follows the thread that forked).
// Every wait is bounded; the destructor stops the program like stop() with its defaults.
class ChildProcess {
  public:
    // argv[0] is a path. `environment` holds NAME=VALUE entries set on top of ours.
    ChildProcess(std::string name, const std::vector<std::string>& argv, bool piped,
                 const std::vector<std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    const std::string& name() const { return m_name; }

    // The next line of standard output that starts with `prefix`, dropping the lines before it; "" when
    // none came within timeoutMs or the output ended.
    std::string waitForLine(const std::string& prefix, int timeoutMs);
    // The program closed its standard output (normally: it ended).
    bool outputEnded();
    void send(const std::string& line);
    // The program sees the end of its standard input.
    void closeInput();
    // Asks the program to end (`quit` on its input when given, else SIGTERM), kills it when it has not
    // within graceMs, and waits for it. True when it ended by itself with status 0.
    bool stop(const std::string& quit = "", int graceMs = 5000);

  private:
    void _readOutput(int fd);
    bool _waitExit(int timeoutMs);

    std::string m_name;
    pid_t m_pid = -1;
    int m_status = -1;
    int m_in = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<std::string> m_lines;  // guarded by m_lock
    bool m_ended = false;             // guarded by m_lock: standard output reached its end
};

}  // namespace bench
