// Protection under load through the exported functions: many start/stop cycles in one process leave
// nothing behind, and one forward port serves a thousand idle connections at once. The figures each
// test measures are printed and recorded as test properties.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ProtectTestbed.h"
#include "testbed/ChildProgram.h"

// GCC names AddressSanitizer with a macro; clang (before 16) only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define E2E_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define E2E_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(E2E_ADDRESS_SANITIZER)
extern "C" void __sanitizer_purge_allocator();
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace e2e {
namespace {

int countEntries(const std::string& directory) {
    int count = 0;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            count += name != "." && name != "..";
        }
        ::closedir(dir);
    }
    return count;
}

// Open descriptors, not counting the one that lists them.
int openDescriptors() {
    return countEntries("/proc/self/fd") - 1;
}

// TCP sockets by inode, as "local port>remote port state" (hex from /proc/net/tcp).
std::string tcpSocket(const std::string& inode) {
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            node;
        if (node == inode)
            return "tcp:" + local.substr(local.find(':') + 1) + ">" + remote.substr(remote.find(':') + 1) +
                   "/" + state;
    }
    return "";
}

// What each open descriptor refers to, for failure messages.
std::string describeDescriptors() {
    std::string out;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (::readlink(path.c_str(), target, sizeof target - 1) <= 0)
                continue;
            std::string what = target;
            if (startsWith(what, "socket:[")) {
                const std::string tcp = tcpSocket(what.substr(8, what.size() - 9));
                if (!tcp.empty())
                    what = tcp;
            }
            out += std::string(" ") + entry->d_name + "=" + what;
        }
        ::closedir(dir);
    }
    return out;
}

int threadCount() {
    return countEntries("/proc/self/task");
}

// Resident memory of the process. Under AddressSanitizer freed blocks wait in a quarantine (256 MiB
// by default) before they are reused, which looks like growth; it is drained first.
long residentKiB() {
#if defined(E2E_ADDRESS_SANITIZER)
    __sanitizer_purge_allocator();
#endif
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (startsWith(line, "VmRSS:"))
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

#if defined(E2E_ADDRESS_SANITIZER)
constexpr long kRssGrowthBoundKiB = 16 * 1024;
#else
constexpr long kRssGrowthBoundKiB = 8 * 1024;
#endif

// Heap bytes the program holds (freed ones not counted); -1 when the build cannot tell.
long heapInUseKiB() {
#if defined(E2E_ADDRESS_SANITIZER)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return -1;
#endif
}

// User plus system CPU time of the whole process, in seconds.
double cpuSeconds() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are fixed: utime and stime are the 12th and
    // 13th after the ")".
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12)
            utime = std::stoull(field);
        if (i == 13)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every file below directory, by path.
void listFiles(const std::string& directory, std::set<std::string>& out) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = directory + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            listFiles(path, out);
        else
            out.insert(path);
    }
    ::closedir(dir);
}

void report(const std::string& name, double value, const char* unit) {
    std::printf("[ figure   ] %s = %.2f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
    testing::Test::RecordProperty(name, std::to_string(value) + " " + unit);
}

// The nodes and the echo target run as child processes here, so that whatever this process holds
// belongs to the library (and the test's own sockets): the node keeps a closed session's target
// connection for a while, and the echo target serves every connection on a thread of its own.
class ProtectLoadTest : public ProtectTestbed {
  protected:
    void SetUp() override {
        ProtectTestbed::SetUp();
        if (HasFatalFailure())
            return;
        m_node->stop();
        m_node.reset();
        m_echo.stop();

        m_target = std::make_unique<testbed::probe::ChildProgram>(
            std::vector<std::string>{PROTECT_TARGET_PROGRAM, "--echo", "0"});
        const std::vector<std::string> targetLines = linesUntilReady(*m_target);
        uint16_t echoPort = 0;
        for (const std::string& line : targetLines) {
            if (startsWith(line, "echo "))
                echoPort = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
        }
        ASSERT_NE(0, echoPort) << "the echo target did not start";

        std::vector<std::string> nodeArgs = {PROTECT_NODE_PROGRAM, "--tokens", m_tokens, "--target",
                                             "127.0.0.1:" + std::to_string(echoPort)};
        for (const testbed::NodePortConfig& node : kNodes) {
            nodeArgs.push_back("--node");
            nodeArgs.push_back(std::to_string(node.port) + ":" + std::to_string(node.latencyMs));
        }
        m_nodes = std::make_unique<testbed::probe::ChildProgram>(nodeArgs);
        const std::vector<std::string> nodeLines = linesUntilReady(*m_nodes);
        ASSERT_TRUE(!nodeLines.empty() && nodeLines.back() == "ready") << "the nodes did not start";
    }
    void TearDown() override {
        ProtectTestbed::TearDown();
        m_nodes.reset();  // ends on the "quit" its owner writes
        // The echo target ends on a signal only.
        if (m_target)
            m_target->sendSignal(SIGTERM);
        m_target.reset();
    }

    // The program's output lines up to its "ready" (included), or all it wrote within 10 s.
    static std::vector<std::string> linesUntilReady(testbed::probe::ChildProgram& program) {
        std::vector<std::string> lines;
        if (!program.started())
            return lines;
        for (std::string line = program.outLine(10000); !line.empty(); line = program.outLine(10000)) {
            lines.push_back(line);
            if (line == "ready")
                break;
        }
        return lines;
    }

    std::set<std::string> libraryFiles() const {
        std::set<std::string> files;
        listFiles(m_base + "/data", files);
        listFiles(m_base + "/tmp", files);
        return files;
    }

    std::unique_ptr<testbed::probe::ChildProgram> m_target;
    std::unique_ptr<testbed::probe::ChildProgram> m_nodes;
};

// 100 cycles take over three minutes (a start waits for the client's one-second ticks), more than
// the suite can give one test; PROTECT_LOAD_CYCLES sets another number for a longer run by hand.
int cycleCount() {
    const char* text = std::getenv("PROTECT_LOAD_CYCLES");
    return text && std::atoi(text) > 10 ? std::atoi(text) : 30;
}

TEST_F(ProtectLoadTest, RepeatedStartsAndStopsLeaveNothingBehind) {
    const std::string config = startConfig(kAccessKey);
    int descriptors = 0;
    int threads = 0;
    std::set<std::string> files;
    const int cycles = cycleCount();
    long rssAtTen = 0;
    long heapAtTen = 0;
    const auto begin = Clock::now();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        ASSERT_EQ(PROTECT_OK, protect_start(config.c_str())) << "cycle " << cycle << ": " << protect_error();
        ASSERT_TRUE(echoRoundTrip(kForwardPorts[cycle % 2])) << "cycle " << cycle;
        ASSERT_EQ(0, protect_stop());
        // The first cycle sets up what lives as long as the process (the library's directories and
        // stored properties); every later one must end where it did.
        if (cycle == 1) {
            descriptors = openDescriptors();
            threads = threadCount();
            files = libraryFiles();
            continue;
        }
        // Helper threads of a session may end a moment after the stop has returned.
        ASSERT_TRUE(waitFor([&] { return openDescriptors() <= descriptors; }, 2000))
            << "cycle " << cycle << ": " << openDescriptors() << " descriptors, " << descriptors
            << " after the first:" << describeDescriptors();
        ASSERT_TRUE(waitFor([&] { return threadCount() <= threads; }, 2000))
            << "cycle " << cycle << ": " << threadCount() << " threads, " << threads << " after the first";
        ASSERT_EQ(files, libraryFiles()) << "cycle " << cycle;
        if (cycle == 10) {
            rssAtTen = residentKiB();
            heapAtTen = heapInUseKiB();
        }
    }
    const long rssAtEnd = residentKiB();
    const long heapAtEnd = heapInUseKiB();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    report("cycles", cycles, "");
    report("seconds_per_cycle", seconds / cycles, "s");
    report("descriptors_after_each_stop", descriptors, "");
    report("threads_after_each_stop", threads, "");
    report("rss_after_cycle_10", static_cast<double>(rssAtTen) / 1024, "MiB");
    report("rss_after_last_cycle", static_cast<double>(rssAtEnd) / 1024, "MiB");
    if (heapAtEnd >= 0) {
        report("heap_in_use_after_cycle_10", static_cast<double>(heapAtTen) / 1024, "MiB");
        report("heap_in_use_after_last_cycle", static_cast<double>(heapAtEnd) / 1024, "MiB");
        EXPECT_LT(heapAtEnd - heapAtTen, 1024) << "KiB of heap kept over " << cycles - 10 << " cycles";
    }
    // Generous: with the sanitizers the heap stays flat while the resident set still grows by about
    // 0.3 MiB a cycle outside it; a session's buffers kept every cycle would exceed this.
    EXPECT_LT(rssAtEnd - rssAtTen, kRssGrowthBoundKiB)
        << "KiB of resident memory gained over " << cycles - 10 << " cycles";
}

constexpr int kIdleConnections = 1000;

// Enough descriptors for both ends of every connection in this process.
void raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Application connections, closed when the test ends however it ends.
struct Connections {
    ~Connections() {
        for (int fd : fds)
            ::close(fd);
    }
    std::vector<int> fds;
};

TEST_F(ProtectLoadTest, OneForwardServesAThousandOpenConnections) {
    Connections connections;
    raiseDescriptorLimit(4 * kIdleConnections + 256);
    ASSERT_EQ(PROTECT_OK, protect_start(startConfig(kAccessKey).c_str())) << protect_error();
    // One connection first, so buffers every connection shares are in place before measuring.
    ASSERT_TRUE(echoRoundTrip(kForwardPorts[0]));
    const long rssBefore = residentKiB();

    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = connectForward(kForwardPorts[0]);
        ASSERT_GE(fd, 0) << "connection " << i;
        connections.fds.push_back(fd);
        ASSERT_TRUE(echoes(fd, "idle " + std::to_string(i))) << "connection " << i;
    }
    const long rssOpen = residentKiB();

    const double cpuBefore = cpuSeconds();
    const auto idleFrom = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleFrom).count();
    const double idleCpu = (cpuSeconds() - cpuBefore) / idleSeconds;

    // Every connection is still served after the idle time, the first and the last alike.
    for (size_t i : {size_t{0}, connections.fds.size() / 2, connections.fds.size() - 1})
        EXPECT_TRUE(echoes(connections.fds[i], "still there")) << "connection " << i;

    report("idle_connections", kIdleConnections, "");
    report("rss_before_connections", static_cast<double>(rssBefore) / 1024, "MiB");
    report("rss_with_connections", static_cast<double>(rssOpen) / 1024, "MiB");
    report("rss_per_idle_connection", static_cast<double>(rssOpen - rssBefore) / kIdleConnections, "KiB");
    report("idle_cpu_of_one_core", idleCpu * 100, "%");
    // Safety bounds only: the goals are well below them even with the sanitizers.
    EXPECT_LT(rssOpen - rssBefore, 512 * kIdleConnections)
        << "KiB for " << kIdleConnections << " connections";
    EXPECT_LT(idleCpu, 0.5) << "of one core while idle";
}

}  // namespace
}  // namespace e2e
