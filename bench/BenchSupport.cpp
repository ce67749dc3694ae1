#include "BenchSupport.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ProcessStats.h"
#include "ProductTestbed.h"

namespace bench {

namespace {

std::string nodePortsText(pid_t host) {
    std::string text;
    for (uint16_t port : connectedPorts(host, ProductTestbed::kNodePorts))
        text += (text.empty() ? "" : " ") + std::to_string(port);
    return text.empty() ? "none" : text;
}

}  // namespace

std::string ownDirectory() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "./x";
    return path.substr(0, path.find_last_of('/'));
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    for (size_t at = 0; at <= text.size();) {
        size_t next = text.find(separator, at);
        if (next == std::string::npos)
            next = text.size();
        if (next > at)
            out.push_back(text.substr(at, next - at));
        at = next + 1;
    }
    return out;
}

bool parseOptionPairs(
    const char* program, int argc, char** argv,
    const std::function<bool(const std::string& arg, const std::string& value, long number)>& take) {
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", program, arg.c_str());
            return false;
        }
        const std::string value = argv[i + 1];
        if (!take(arg, value, std::atol(value.c_str()))) {
            std::fprintf(stderr, "%s: unknown option %s\n", program, arg.c_str());
            return false;
        }
    }
    return true;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &limit);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
    if (v.empty() || *std::min_element(v.begin(), v.end()) < 0)
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ratioOf(double a, double b) {
    return a > 0 && b > 0 ? a / b : -1;
}

std::string ratio(double a, double b) {
    if (ratioOf(a, b) < 0)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ratioOf(a, b));
    return buf;
}

SwitchFigures measureSwitch(ProductTestbed& testbed, uint64_t mib) {
    SwitchFigures out;
    const uint64_t bytes = mib << 20;
    out.baseline = downloadWatchingGaps(ProductTestbed::kHashForward, bytes, [] {});
    out.boundBefore = nodePortsText(testbed.hostPid());
    const std::vector<uint16_t> bound = connectedPorts(testbed.hostPid(), ProductTestbed::kNodePorts);
    if (bound.size() != 1)
        return out;  // no single node to make fail
    const auto& nodes = ProductTestbed::kNodePorts;
    const auto index = std::find(nodes.begin(), nodes.end(), bound[0]) - nodes.begin();
    out.switched = downloadWatchingGaps(ProductTestbed::kHashForward, bytes,
                                        [&] { testbed.nodeCommand("cut " + std::to_string(index)); });
    out.boundAfter = nodePortsText(testbed.hostPid());
    return out;
}

}  // namespace bench
