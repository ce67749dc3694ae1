#include "ProcessStats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// Reads until end-of-file rather than by size, since /proc files report a size of 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value after "key" on the first line of `text` that starts with it, trimmed.
std::string fieldOf(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        // "VmRSS:\t  1234 kB" becomes "1234 kB"; a value of separators alone becomes empty.
        value.erase(0, value.find_first_not_of(" \t:="));
        if (!value.empty() && value.front() == '"')
            value = value.substr(1, value.rfind('"') - 1);
        return value;
    }
    return "";
}

// One socket line of /proc/net/{tcp,udp}[6]: local port, remote port, state and inode.
struct SocketEntry {
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    int state = 0;
    unsigned long inode = 0;
};

std::vector<SocketEntry> socketTable(const std::string& file) {
    std::vector<SocketEntry> out;
    // A table that does not exist, such as tcp6 without IPv6, gives an empty list.
    std::istringstream in(readFile("/proc/net/" + file));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        SocketEntry entry;
        // Columns are read by position only to reach the inode, the tenth.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            entry.inode;
        // Ports are hexadecimal after the colon: "0100007F:1F90" gives 8080.
        entry.localPort = static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        entry.remotePort =
            static_cast<uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
        entry.state = std::stoi(state, nullptr, 16);
        out.push_back(entry);
    }
    return out;
}

constexpr int kTcpEstablished = 0x01;
constexpr int kTcpListen = 0x0A;

}  // namespace

double cpuSeconds(pid_t pid, bool reapedChildren) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself contain spaces or parentheses, so only the last ')' reliably
    // ends it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the command's closing parenthesis: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    // f[0] is field 3, so field n sits at f[n - 3]; cstime, field 17, is f[14] and needs 15
    // entries.
    if (f.size() < 15)
        return -1;
    double ticks = std::stod(f[11]) + std::stod(f[12]);
    if (reapedChildren)
        ticks += std::stod(f[13]) + std::stod(f[14]);
    // At 100 ticks per second, 250 ticks are 2.5 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long contextSwitches(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr)
        return -1;
    long total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string status = readFile(tasks + "/" + entry->d_name + "/status");
        for (const char* key : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
            const std::string value = fieldOf(status, key);
            if (!value.empty())
                total += std::stol(value);
        }
    }
    ::closedir(dir);
    return total;
}

long residentKiB(pid_t pid) {
    const std::string value = fieldOf(readFile("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
    // stol stops at the blank before "kB". It throws on empty text, hence the check first.
    return value.empty() ? -1 : std::stol(value);
}

long openDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

std::vector<uint16_t> portsInUse(const std::vector<uint16_t>& tcp, const std::vector<uint16_t>& udp) {
    // The set reports a port once even when it is open over both IPv4 and IPv6, and returns the
    // ports in ascending order.
    std::set<uint16_t> used;
    for (const char* file : {"tcp", "tcp6"}) {
        for (const SocketEntry& s : socketTable(file)) {
            // Only listeners count, so ordinary connections that have the same local port are
            // ignored.
            if (s.state == kTcpListen && std::count(tcp.begin(), tcp.end(), s.localPort))
                used.insert(s.localPort);
        }
    }
    for (const char* file : {"udp", "udp6"}) {
        for (const SocketEntry& s : socketTable(file)) {
            if (std::count(udp.begin(), udp.end(), s.localPort))
                used.insert(s.localPort);
        }
    }
    return std::vector<uint16_t>(used.begin(), used.end());
}

std::vector<uint16_t> connectedPorts(pid_t pid, const std::vector<uint16_t>& remotes) {
    std::set<unsigned long> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fdDir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            char target[64];
            const std::string link = fdDir + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            // For "socket:[12345]" n is 14: 8 characters of prefix, then n - 9 = 5 digits, leaving
            // out the ']'. Links to files and failed reads (-1) are skipped.
            if (n > 8 && std::string(target, 8) == "socket:[")
                inodes.insert(std::stoul(std::string(target + 8, static_cast<size_t>(n - 9))));
        }
        closedir(dir);
    }
    // A vector rather than a set, because two connections to one port must appear twice;
    // measureSwitch relies on the count. Only the IPv4 table is searched.
    std::vector<uint16_t> out;
    for (const SocketEntry& s : socketTable("tcp")) {
        if (s.state == kTcpEstablished && inodes.count(s.inode) &&
            std::count(remotes.begin(), remotes.end(), s.remotePort))
            out.push_back(s.remotePort);
    }
    return out;
}

std::string machineLine() {
    std::string cpu = fieldOf(readFile("/proc/cpuinfo"), "model name");
    // atol turns a missing value into 0, where stol would throw.
    const long memoryKiB = std::atol(fieldOf(readFile("/proc/meminfo"), "MemTotal").c_str());
    std::string os = fieldOf(readFile("/etc/os-release"), "PRETTY_NAME");
    std::ostringstream line;
    // Adding half a GiB before dividing rounds to the nearest: 16300000 KiB, about 15.5 GiB,
    // prints as 16.
    line << (cpu.empty() ? "unknown processor" : cpu) << ", " << std::thread::hardware_concurrency()
         << " cores, " << (memoryKiB + 512 * 1024) / (1024 * 1024) << " GiB, " << (os.empty() ? "Linux" : os);
    return line.str();
}

}  // namespace bench
