// protect-node as a program: the --node forms with an address, what it prints, and its commands on
// standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <vector>

#include "NodeProbe.h"

extern char** environ;

namespace testbed::probe {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The program as a child process with its standard streams on pipes. Every read is bounded; the
// destructor asks it to quit and kills it (by its process id) if it has not ended within 5 s.
class NodeProgram {
  public:
    explicit NodeProgram(const std::vector<std::string>& args) {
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
        std::vector<char*> argv{const_cast<char*>(PROTECT_NODE_PROGRAM)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, PROTECT_NODE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    ~NodeProgram() {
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
    bool started() const { return m_pid > 0; }
    void write(const std::string& line) {
        std::string text = line + "\n";
        sendAllTo(m_in, text);
    }
    // The next line on standard output or standard error; empty on time-out or end.
    std::string outLine(int timeoutMs = 5000) { return lineOf(m_out, m_outBuffer, timeoutMs); }
    std::string errLine(int timeoutMs = 5000) { return lineOf(m_err, m_errBuffer, timeoutMs); }
    // True when the program ended within timeoutMs; exitStatus() is then valid.
    bool exited(int timeoutMs) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        while (SteadyClock::now() < deadline) {
            if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    int exitStatus() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }

  private:
    static void sendAllTo(int fd, const std::string& text) {
        size_t at = 0;
        while (at < text.size()) {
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

// Polls `check` until it holds or 5 s pass: a command on standard input is applied when the program's
// reader thread gets to it.
bool eventually(const std::function<bool()>& check) {
    auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (!check()) {
        if (SteadyClock::now() > deadline)
            return false;
        usleep(20000);
    }
    return true;
}

std::string latencyOn(uint16_t port, const std::string& host) {
    NodeProbe probe(port, host);
    probe.login("token-a");
    return probe.call("latency_query", {{"target_id", "1"}})["latency"];
}

TEST(NodeProgramTest, AddressedNodesAndCommandsOnStandardInput) {
    char path[] = "/tmp/protect-tokens-XXXXXX";
    close(mkstemp(path));
    std::ofstream(path) << "token-a\n";
    NodeProgram program({"--tokens", path, "--node", "127.10.0.1:0:40", "--node", "0:-1"});
    ASSERT_TRUE(program.started());

    // "node <index> <port> <address>", then "ready".
    uint16_t ports[2] = {};
    const char* hosts[] = {"127.10.0.1", "127.0.0.1"};
    for (int i = 0; i < 2; ++i) {
        std::istringstream line(program.outLine());
        std::string word, host;
        int index = -1, port = 0;
        line >> word >> index >> port >> host;
        EXPECT_EQ(word, "node");
        EXPECT_EQ(index, i);
        EXPECT_EQ(host, hosts[i]);
        ports[i] = static_cast<uint16_t>(port);
    }
    ASSERT_EQ(program.outLine(), "ready");
    EXPECT_EQ(latencyOn(ports[0], hosts[0]), "40");
    EXPECT_EQ(latencyOn(ports[1], hosts[1]), "-1");

    program.write("fault 0 negative");
    EXPECT_TRUE(eventually([&] { return latencyOn(ports[0], hosts[0]) == "-1"; }));
    program.write("clear 0 negative");
    EXPECT_TRUE(eventually([&] { return latencyOn(ports[0], hosts[0]) == "40"; }));

    NodeProbe kicked(ports[0], hosts[0]);
    kicked.login("token-a");
    program.write("fault 0 refuse");
    program.write("kick 0");
    EXPECT_TRUE(kicked.resetByPeer(5000));
    EXPECT_TRUE(eventually([&] {
        NodeProbe probe(ports[0], hosts[0]);
        return probe.login("token-a")["error_msg"] == "Login refused";
    }));
    program.write("clear 0");
    EXPECT_TRUE(eventually([&] { return latencyOn(ports[0], hosts[0]) == "40"; }));

    for (const char* bad : {"fault 0 bogus", "fault 2 silence", "dance"}) {
        program.write(bad);
        EXPECT_EQ(program.errLine(), std::string("protect-node: ignored command: ") + bad);
    }
    program.write("quit");
    ASSERT_TRUE(program.exited(5000));
    EXPECT_EQ(program.exitStatus(), 0);
    std::remove(path);
}

}  // namespace
}  // namespace testbed::probe
