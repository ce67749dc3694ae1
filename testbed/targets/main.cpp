// protect-target: the test targets as a program.
//
//   protect-target [--host ADDR] [--echo PORT] [--hash PORT] [--udp-echo PORT]
//
// Prints "echo <port>", "hash <port>" and "udp-echo <port>" for the servers it started, then "ready"; runs
// until SIGINT or SIGTERM. The hash server is the SHA-256 checking source/sink (see TargetServer.h); the
// UDP echo server returns every datagram to its sender.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "targets/TargetServer.h"
#include "targets/UdpEchoServer.h"

namespace {
std::atomic<bool> g_quit{false};
}

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::unique_ptr<testbed::TargetServer> echo;
    std::unique_ptr<testbed::TargetServer> hash;
    std::unique_ptr<testbed::UdpEchoServer> udpEcho;
    int echoPort = -1;
    int hashPort = -1;
    int udpEchoPort = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--host")
            host = argv[i + 1];
        else if (arg == "--echo")
            echoPort = std::atoi(argv[i + 1]);
        else if (arg == "--hash")
            hashPort = std::atoi(argv[i + 1]);
        else if (arg == "--udp-echo")
            udpEchoPort = std::atoi(argv[i + 1]);
    }
    if (echoPort < 0 && hashPort < 0 && udpEchoPort < 0) {
        std::fprintf(stderr,
                     "usage: protect-target [--host ADDR] [--echo PORT] [--hash PORT] [--udp-echo PORT]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, [](int) { g_quit = true; });
    std::signal(SIGTERM, [](int) { g_quit = true; });
    if (echoPort >= 0) {
        echo = std::make_unique<testbed::TargetServer>(testbed::serveEcho);
        if (!echo->start(host, static_cast<uint16_t>(echoPort)))
            return 1;
        std::printf("echo %u\n", echo->port());
    }
    if (hashPort >= 0) {
        hash = std::make_unique<testbed::TargetServer>(testbed::serveHash);
        if (!hash->start(host, static_cast<uint16_t>(hashPort)))
            return 1;
        std::printf("hash %u\n", hash->port());
    }
    if (udpEchoPort >= 0) {
        udpEcho = std::make_unique<testbed::UdpEchoServer>();
        if (!udpEcho->start(host, static_cast<uint16_t>(udpEchoPort)))
            return 1;
        std::printf("udp-echo %u\n", udpEcho->port());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_quit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
