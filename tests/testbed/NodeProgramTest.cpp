// protect-node as a program: the --node forms with an address, what it prints, and its commands on
// standard input.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

#include "ChildProgram.h"
#include "NodeProbe.h"

namespace testbed::probe {
namespace {

using SteadyClock = std::chrono::steady_clock;

// protect-node with these arguments.
class NodeProgram : public ChildProgram {
  public:
    explicit NodeProgram(std::vector<std::string> args) : ChildProgram(withProgram(std::move(args))) {}

  private:
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        args.insert(args.begin(), PROTECT_NODE_PROGRAM);
        return args;
    }
};

// Polls `check` until it holds or 5 s pass: a command on standard input is applied when the program's
// reader thread gets to it.
bool eventually(const std::function<bool()>& check) {
    auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (!check()) {
        // The deadline is looked at only after a failed check, so the check runs at least once and
        // a slow one can overrun the 5 s.
        if (SteadyClock::now() > deadline)
            return false;
        usleep(20000);
    }
    return true;
}

std::string latencyOn(uint16_t port, const std::string& host) {
    NodeProbe probe(port, host);
    probe.login("token-a");
    // Without a latency in the answer this yields an empty string, which matches no expected
    // value, so eventually() tries again on a new connection.
    return probe.call("latency_query", {{"target_id", "1"}})["latency"];
}

TEST(NodeProgramTest, AddressedNodesAndCommandsOnStandardInput) {
    char path[] = "/tmp/protect-tokens-XXXXXX";
    close(mkstemp(path));
    // The temporary stream is flushed and closed at the end of this statement, so the token is in
    // the file before the program starts.
    std::ofstream(path) << "token-a\n";
    // The first form is address:port:latency, the second port:latency on 127.0.0.1. Port 0 lets
    // the system choose, which is why the real ports are read from the output.
    NodeProgram program({"--tokens", path, "--node", "127.10.0.1:0:40", "--node", "0:-1"});
    ASSERT_TRUE(program.started());

    // "node <index> <port> <address>", then "ready".
    uint16_t ports[2] = {};
    const char* hosts[] = {"127.10.0.1", "127.0.0.1"};
    for (int i = 0; i < 2; ++i) {
        std::istringstream line(program.outLine());
        std::string word, host;
        // If the line is empty, index stays -1 and cannot pass for node 0.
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

    // This login has to come before the refusal is switched on: a refused login would leave no
    // session for the kick to reset.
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

    // In turn an unknown fault name, an index past the two nodes 0 and 1, and an unknown command.
    // Each is reported whole on standard error, and the program keeps reading, as the quit below
    // shows.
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
