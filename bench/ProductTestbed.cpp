#include "ProductTestbed.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "ProcessStats.h"

namespace bench {

namespace {

const char* const kHost = "127.0.0.1";
const char* const kAccessKey = "50505050727272723838383816161616";
// (port, latency the node reports in ms), as testbed/run-service serves them.
const std::pair<uint16_t, int> kNodes[] = {{17001, 20}, {17002, 60}, {17003, 40}};
constexpr uint16_t kApiPort = 18080;
constexpr uint16_t kUdpForward = 18083;
constexpr int kReadyMs = 30000;
// protect_start gives up after 12 s of tunnel set-up on top of the account calls.
constexpr int kHostStartMs = 60000;
constexpr int kHostStopMs = 20000;

std::string portText(uint16_t port) {
    return std::to_string(port);
}

std::string hostPort(uint16_t port) {
    return std::string(kHost) + ":" + portText(port);
}

}  // namespace

// The same ports as in kNodes, repeated for the port check in start(), which indexes the first
// three entries; change both together.
const std::vector<uint16_t> ProductTestbed::kNodePorts = {17001, 17002, 17003};

ProductTestbed::ProductTestbed(std::string binDir, ServicePlacement placement)
    : m_bin(std::move(binDir)), m_placement(std::move(placement)) {}

ProductTestbed::~ProductTestbed() {
    // The host first: it stops its tunnels while the nodes still answer.
    stopHost();
    m_nodes.reset();
    m_targets.reset();
    m_api.reset();
    if (!m_work.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_work, ignored);
    }
}

bool ProductTestbed::_ready(ChildProcess& program, std::string& reason) {
    if (program.started() && !program.waitForLine("ready", kReadyMs).empty())
        return true;
    reason = program.name() + (program.outputEnded()
                                   ? " ended before it was ready"
                                   : " did not get ready within " + std::to_string(kReadyMs / 1000) + " s");
    return false;
}

std::vector<std::string> ProductTestbed::_onService(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = m_placement.launcher;
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool ProductTestbed::start(std::string& reason) {
    const std::vector<uint16_t> tcp = {kApiPort,     kNodePorts[0], kNodePorts[1], kNodePorts[2],
                                       kHashForward, kEchoForward,  kHashTarget,   kEchoTarget};
    const std::vector<uint16_t> taken = portsInUse(tcp, {kUdpForward, kEchoTarget});
    if (!taken.empty()) {
        reason = "these fixed ports are in use (another testbed, demo or test run?):";
        for (uint16_t port : taken)
            reason += " " + portText(port);
        return false;
    }
    // Below $TMPDIR when set, so that a caller that removes its own directory also removes this one
    // after a kill that left no time for the destructor.
    const char* tmp = getenv("TMPDIR");
    const std::string parent = tmp && *tmp ? tmp : "/tmp";
    std::string pattern = parent + "/protect-pbench-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        reason = "cannot make a work directory in " + parent;
        return false;
    }
    m_work = pattern;
    mkdir((m_work + "/tmp").c_str(), 0700);
    const std::string accounts =
        m_placement.accounts.empty() ? m_bin + "/accounts.json" : m_placement.accounts;
    // The API server writes the tokens file the nodes read at every login.
    m_api = std::make_unique<ChildProcess>(
        "protect-api",
        std::vector<std::string>{"/usr/bin/env", "python3", m_bin + "/protect-api", "--accounts", accounts,
                                 "--tokens", m_work + "/tokens", "--host", kHost, "--port",
                                 portText(kApiPort), "--base", "/api", "--cipher", "tea(testbed-api-cipher)"},
        true);
    if (!_ready(*m_api, reason))
        return false;
    m_targets = std::make_unique<ChildProcess>(
        "protect-target",
        _onService({m_bin + "/protect-target", "--host", m_placement.targetHost, "--hash",
                    portText(kHashTarget), "--echo", portText(kEchoTarget), "--udp-echo",
                    portText(kEchoTarget)}),
        true);
    return _ready(*m_targets, reason) && _startNodes(0, reason);
}

bool ProductTestbed::_startNodes(int delayMs, std::string& reason) {
    std::vector<std::string> argv =
        _onService({m_bin + "/protect-node", "--tokens", m_work + "/tokens", "--host", m_placement.nodeHost});
    for (const auto& [port, latency] : kNodes)
        argv.insert(argv.end(), {"--node", portText(port) + ":" + std::to_string(latency)});
    argv.insert(argv.end(), {"--forward", portText(kHashForward) + "=" + hostPort(kHashTarget)});
    argv.insert(argv.end(), {"--forward", portText(kEchoForward) + "=" + hostPort(kEchoTarget)});
    argv.insert(argv.end(), {"--udp-forward", portText(kUdpForward) + "=" + hostPort(kEchoTarget)});
    if (delayMs > 0)
        argv.insert(argv.end(), {"--delay-ms", std::to_string(delayMs)});
    m_nodes = std::make_unique<ChildProcess>("protect-node", argv, true);
    return _ready(*m_nodes, reason);
}

bool ProductTestbed::restartNodes(int delayMs, std::string& reason) {
    if (m_nodes)
        m_nodes->stop("quit");
    // The old object goes before _startNodes builds the new one. Assignment alone would construct
    // the new process first, while the old one could still hold the same ports.
    m_nodes.reset();
    return _startNodes(delayMs, reason);
}

// Needs the work directory from start(), and any earlier host stopped, since the new process is
// launched before the old object is released. On failure no host is kept, so hostPid() gives -1.
bool ProductTestbed::startHost(const std::string& hostPath, double& startMs, std::string& reason) {
    const std::string config = std::string("{\"access_key\":\"") + kAccessKey + "\"}";
    m_host = std::make_unique<ChildProcess>(
        "protect-host", std::vector<std::string>{hostPath, config}, true,
        std::vector<std::string>{"XDG_DATA_HOME=" + m_work + "/data", "TMPDIR=" + m_work + "/tmp"});
    const std::string line = m_host->started() ? m_host->waitForLine("protect_start ", kHostStartMs) : "";
    int code = -1;
    // Both fields must parse and the code must be 0: "protect_start 0 812.5" succeeds with startMs
    // at 812.5. A nonzero code also sets startMs but returns false; an empty line parses no field.
    if (std::sscanf(line.c_str(), "protect_start %d %lf", &code, &startMs) == 2 && code == 0)
        return true;
    reason = line.empty() ? "protect-host gave no protect_start line" : line;
    const std::string error = m_host->waitForLine("protect_error ", 1000);
    if (!error.empty())
        reason += " (" + error + ")";
    m_host.reset();
    return false;
}

bool ProductTestbed::stopHost() {
    if (!m_host)
        return true;
    const bool exited = m_host->stop("", kHostStopMs);
    // The host prints this line before it exits, so no waiting time is needed after stop(). The
    // whole line is compared, so any other code, or no line at all, counts as a failure.
    const bool stopped = m_host->waitForLine("protect_stop ", 0) == "protect_stop 0";
    m_host.reset();
    return exited && stopped;
}

void ProductTestbed::nodeCommand(const std::string& line) {
    if (m_nodes)
        m_nodes->send(line);
}

}  // namespace bench
