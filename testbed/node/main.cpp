// protect-node: the reference edge node as a program.
//
//   protect-node --tokens FILE --node [ADDR:]PORT[:LATENCY] [--node ...] [--host ADDR]
//                [--forward LOCALPORT=HOST:PORT ...] [--target HOST:PORT]
//                [--udp-forward LOCALPORT=HOST:PORT ...] [--udp-target HOST:PORT] [--window BYTES]
//                [--key-file FILE]
//
// Prints "node <index> <port> <address>" for every node, then "ready". Reads commands on standard input:
// "cut <index>" makes that node fail (its tunnels continue on the others), "quit" stops.
// SIGINT and SIGTERM stop as well. The key file holds the forward key (first line) when payloads are
// enciphered.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "node/CommandLine.h"
#include "node/EdgeNode.h"

namespace {

std::atomic<bool> g_quit{false};

int usage() {
    std::fprintf(stderr,
                 "usage: protect-node --tokens FILE --node [ADDR:]PORT[:LATENCY] [--node ...] [--host ADDR]\n"
                 "                    [--forward LOCALPORT=HOST:PORT ...] [--target HOST:PORT]\n"
                 "                    [--udp-forward LOCALPORT=HOST:PORT ...] [--udp-target HOST:PORT] "
                 "[--window BYTES]\n"
                 "                    [--key-file FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    testbed::EdgeNodeConfig config;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string value = argv[++i];
        if (arg == "--tokens") {
            config.tokensFile = value;
        } else if (arg == "--host") {
            config.host = value;
        } else if (arg == "--node") {
            testbed::NodePortConfig node;
            if (!testbed::parseNodePort(value, node))
                return usage();
            config.nodes.push_back(node);
        } else if (arg == "--forward") {
            uint16_t localPort = 0;
            testbed::Endpoint target;
            if (!testbed::parseForward(value, localPort, target))
                return usage();
            config.forwards[localPort] = target;
        } else if (arg == "--target") {
            testbed::Endpoint target;
            if (!testbed::parseEndpoint(value, target))
                return usage();
            config.defaultTarget = target;
        } else if (arg == "--udp-forward") {
            uint16_t localPort = 0;
            testbed::Endpoint target;
            if (!testbed::parseForward(value, localPort, target))
                return usage();
            config.udpForwards[localPort] = target;
        } else if (arg == "--udp-target") {
            testbed::Endpoint target;
            if (!testbed::parseEndpoint(value, target))
                return usage();
            config.defaultUdpTarget = target;
        } else if (arg == "--key-file") {
            // From a file rather than the command line, where every user of the machine could read it.
            std::ifstream in(value);
            if (!std::getline(in, config.forwardKey))
                return usage();
        } else if (arg == "--window") {
            config.firstWindow = std::atoi(value.c_str());
        } else {
            return usage();
        }
    }
    if (config.tokensFile.empty() || config.nodes.empty())
        return usage();

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, [](int) { g_quit = true; });
    std::signal(SIGTERM, [](int) { g_quit = true; });

    testbed::EdgeNode node(config);
    std::string error;
    if (!node.start(&error)) {
        std::fprintf(stderr, "protect-node: %s\n", error.c_str());
        return 1;
    }
    for (int i = 0; i < node.nodeCount(); ++i)
        std::printf("node %d %u %s\n", i, node.port(i), node.host(i).c_str());
    std::printf("ready\n");
    std::fflush(stdout);

    // Commands arrive on a reader thread; the main thread only waits for the end.
    std::thread reader([&node] {
        std::string line;
        while (!g_quit && std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command;
            int index = -1;
            words >> command >> index;
            if (command == "cut")
                node.cut(index);
            if (command == "quit")
                g_quit = true;
        }
    });
    reader.detach();
    while (!g_quit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    node.stop();
    return 0;
}
