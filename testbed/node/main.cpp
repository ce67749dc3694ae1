// protect-node: the reference edge node as a program.
//
//   protect-node --tokens FILE --node [ADDR:]PORT[:LATENCY] [--node ...] [--host ADDR]
//                [--forward LOCALPORT=HOST:PORT ...] [--target HOST:PORT]
//                [--udp-forward LOCALPORT=HOST:PORT ...] [--udp-target HOST:PORT] [--window BYTES]
//                [--key-file FILE] [--delay-ms N]
//
// Prints "node <index> <port> <address>" for every node, then "ready". Reads commands on standard input:
//   cut <i>             node i fails: its listener closes, its connections are reset (its tunnels
//                       continue on the others)
//   fault <i> <name>    switches a fault of node i on: silence, close, reset, refuse, garbage, oversize,
//                       negative, blackhole, drip, stall, overgrant (see node/Fault.h)
//   clear <i> [<name>]  switches all faults of node i off, or the one named
//   kick <i>            resets the current connections of node i once
//   quit                stops
// A line that is none of these is reported on standard error and ignored. SIGINT and SIGTERM stop as
// well. The key file holds the forward key (first line) when payloads are enciphered. --delay-ms holds
// what the node receives from and sends to its clients N ms each way, as if they were far away (0, the
// default: not at all); the targets' side is not delayed.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/CommandLine.h"
#include "node/EdgeNode.h"

namespace {

std::atomic<bool> g_quit{false};

// One line of standard input; false for a line that is not a command (it is ignored). Blank lines are
// no command and no error.
bool runCommand(testbed::EdgeNode& node, const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return true;
    if (words.size() == 1 && words[0] == "quit") {
        g_quit = true;
        return true;
    }
    int index = -1;
    if (words.size() < 2 || !testbed::parseInt(words[1], index) || index < 0 || index >= node.nodeCount())
        return false;
    std::optional<testbed::Fault> fault;
    if (words.size() == 3 && !(fault = testbed::faultNamed(words[2])))
        return false;
    const std::string& command = words[0];
    if (command == "cut" && words.size() == 2) {
        node.cut(index);
    } else if (command == "kick" && words.size() == 2) {
        node.kick(index);
    } else if (command == "fault" && fault) {
        node.setFault(index, *fault, true);
    } else if (command == "clear" && words.size() == 2) {
        node.clearFaults(index);
    } else if (command == "clear" && fault) {
        node.setFault(index, *fault, false);
    } else {
        return false;
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: protect-node --tokens FILE --node [ADDR:]PORT[:LATENCY] [--node ...] [--host ADDR]\n"
                 "                    [--forward LOCALPORT=HOST:PORT ...] [--target HOST:PORT]\n"
                 "                    [--udp-forward LOCALPORT=HOST:PORT ...] [--udp-target HOST:PORT] "
                 "[--window BYTES]\n"
                 "                    [--key-file FILE] [--delay-ms N]\n");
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
        } else if (arg == "--delay-ms") {
            if (!testbed::parseInt(value, config.delayMs) || config.delayMs < 0)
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
            if (!runCommand(node, line))
                std::fprintf(stderr, "protect-node: ignored command: %s\n", line.c_str());
        }
    });
    reader.detach();
    while (!g_quit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    node.stop();
    return 0;
}
