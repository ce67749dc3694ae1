#pragma once

// The local service the product-path benchmark runs the library against, each piece a process of its
// own on the fixed loopback ports the library's embedded configuration (testbed/service.json) and the
// testbed's accounts file name: the API server on 18080, one protect-node process serving the three
// nodes on 17001..17003, and protect-target with the hash source/sink on 18090 and the echo server on
// 18091. The nodes send the library's forward port 18081 to the hash target and 18082 to the echo
// target. The library runs in protect-host, with its documents and temporary directories in a private
// work directory that is removed at the end.
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace bench {

// Where the service's programs run: by default all of them on this host's loopback. The wide-area
// benchmark puts the nodes and targets on another host (a network namespace) and names the nodes'
// address in an accounts file of its own; the API server stays on this host's loopback.
struct ServicePlacement {
    std::vector<std::string> launcher;     // put before the nodes' and targets' argv ("ip netns exec S")
    std::string nodeHost = "127.0.0.1";    // where the nodes listen
    std::string targetHost = "127.0.0.1";  // where the targets listen (the nodes reach them on loopback)
    std::string accounts;                  // the API server's accounts file; "" for binDir/accounts.json
};

// Owns every process it starts and the work directory; main thread only (see ChildProcess).
class ProductTestbed {
  public:
    static constexpr uint16_t kHashTarget = 18090;
    static constexpr uint16_t kEchoTarget = 18091;
    static constexpr uint16_t kHashForward = 18081;
    static constexpr uint16_t kEchoForward = 18082;
    static const std::vector<uint16_t> kNodePorts;

    // binDir holds protect-api, accounts.json, protect-node and protect-target.
    explicit ProductTestbed(std::string binDir, ServicePlacement placement = {});
    ~ProductTestbed();
    ProductTestbed(const ProductTestbed&) = delete;
    ProductTestbed& operator=(const ProductTestbed&) = delete;

    // Checks that the fixed ports are free, then starts the API server, the targets and the nodes.
    // False with the reason when a port is taken or a program did not get ready.
    bool start(std::string& reason);
    // The nodes again, each round trip to them `delayMs` ms longer each way (0: none). Stop the host
    // first: the tunnels end with the node process.
    bool restartNodes(int delayMs, std::string& reason);
    // protect-host at `hostPath` with the sample access key; the milliseconds protect_start took.
    bool startHost(const std::string& hostPath, double& startMs, std::string& reason);
    // Ends the host (SIGTERM, so it calls protect_stop); false when protect_stop or the exit failed.
    bool stopHost();
    pid_t hostPid() const { return m_host ? m_host->pid() : -1; }
    // A command on the nodes' standard input ("cut 0", "fault 1 reset").
    void nodeCommand(const std::string& line);

  private:
    bool _startNodes(int delayMs, std::string& reason);
    static bool _ready(ChildProcess& program, std::string& reason);
    std::vector<std::string> _onService(const std::vector<std::string>& argv) const;

    std::string m_bin;
    ServicePlacement m_placement;
    std::string m_work;
    std::unique_ptr<ChildProcess> m_api;
    std::unique_ptr<ChildProcess> m_targets;
    std::unique_ptr<ChildProcess> m_nodes;
    std::unique_ptr<ChildProcess> m_host;
};

}  // namespace bench
