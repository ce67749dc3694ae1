// protect-host: the library in a process of its own, as an application meets it, for the product-path
// benchmark. Loads libprotect.so from this program's directory, starts protection with the configuration
// given as the one argument, and keeps it until standard input ends or SIGTERM (or SIGINT) arrives; then
// stops it.
//
//   protect-host CONFIG_JSON
//
// Prints, each line flushed at once:
//   protect_start <code> <milliseconds>     the result and how long the call took
//   protect_error <text>                    only after a failed start
//   protect_stop <code>
// Exits 0 when the start and the stop returned 0.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using StartFn = int (*)(const char*);
using StopFn = int (*)();
using ErrorFn = const char* (*)();

const char* const kLibraryName = "libprotect.so";

std::string libraryPath() {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 1 || length >= static_cast<ssize_t>(sizeof buffer))
        return std::string("./") + kLibraryName;
    std::string path(buffer, static_cast<size_t>(length));
    path.erase(path.find_last_of('/') + 1);
    return path + kLibraryName;
}

// Blocks until standard input reaches its end or one of the blocked signals arrives.
void waitForEnd(int signals) {
    char chunk[256];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;  // EINTR: the signals we wait for are blocked, so another one; go on
        if (fds[1].revents)
            return;
        if (fds[0].revents && ::read(STDIN_FILENO, chunk, sizeof chunk) <= 0)
            return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: protect-host CONFIG_JSON\n");
        return 2;
    }
    // Blocked before the library starts its threads, so they inherit the mask and the signals reach
    // the descriptor below instead of ending the process with protection still up.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string path = libraryPath();
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "protect-host: cannot load %s: %s\n", path.c_str(), ::dlerror());
        return 1;
    }
    auto start = reinterpret_cast<StartFn>(::dlsym(library, "protect_start"));
    auto stop = reinterpret_cast<StopFn>(::dlsym(library, "protect_stop"));
    auto error = reinterpret_cast<ErrorFn>(::dlsym(library, "protect_error"));
    if (!start || !stop || !error || signals < 0) {
        std::fprintf(stderr, "protect-host: %s lacks the exported functions\n", path.c_str());
        ::dlclose(library);
        return 1;
    }

    const auto before = std::chrono::steady_clock::now();
    const int code = start(argv[1]);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    std::printf("protect_start %d %.1f\n", code, ms);
    if (code != 0)
        std::printf("protect_error %s\n", error());
    std::fflush(stdout);
    int stopped = 0;
    if (code == 0) {
        waitForEnd(signals);
        stopped = stop();
        std::printf("protect_stop %d\n", stopped);
        std::fflush(stdout);
    }
    ::dlclose(library);
    return code == 0 && stopped == 0 ? 0 : 1;
}
