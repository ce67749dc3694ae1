// protect-node: the reference edge node as a program.
//
//   protect-node --tokens FILE --node PORT[:LATENCY] [--node ...] [--host ADDR]
//                [--forward LOCALPORT=HOST:PORT ...] [--target HOST:PORT] [--window BYTES]
//                [--key-file FILE]
//
// Prints "node <index> <port>" for every node, then "ready". Reads commands on standard input:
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

#include "node/EdgeNode.h"

namespace {

std::atomic<bool> g_quit{false};

bool parseEndpoint(const std::string& text, testbed::Endpoint& out) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    out.host = text.substr(0, colon);
    int port = std::atoi(text.c_str() + colon + 1);
    if (port <= 0 || port > 65535)
        return false;
    out.port = static_cast<uint16_t>(port);
    return true;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: protect-node --tokens FILE --node PORT[:LATENCY] [--node ...] [--host ADDR]\n"
        "                    [--forward LOCALPORT=HOST:PORT ...] [--target HOST:PORT] [--window BYTES]\n"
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
            size_t colon = value.find(':');
            node.port = static_cast<uint16_t>(std::atoi(value.substr(0, colon).c_str()));
            if (colon != std::string::npos)
                node.latencyMs = std::atoi(value.c_str() + colon + 1);
            config.nodes.push_back(node);
        } else if (arg == "--forward") {
            size_t eq = value.find('=');
            testbed::Endpoint target;
            if (eq == std::string::npos || !parseEndpoint(value.substr(eq + 1), target))
                return usage();
            config.forwards[static_cast<uint16_t>(std::atoi(value.substr(0, eq).c_str()))] = target;
        } else if (arg == "--target") {
            testbed::Endpoint target;
            if (!parseEndpoint(value, target))
                return usage();
            config.defaultTarget = target;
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
        std::printf("node %d %u\n", i, node.port(i));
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
