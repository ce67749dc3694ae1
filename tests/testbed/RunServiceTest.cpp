// run-service: the whole testbed on its fixed loopback ports, ready for a client, and gone after each
// way of stopping it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ApiProbe.h"
#include "ApiServer.h"
#include "ChildProgram.h"
#include "NodeProbe.h"

namespace testbed::probe {
namespace {

// The ports of testbed/service.json and testbed/accounts.json: API, nodes, HTTP and echo targets.
const std::vector<int> kServicePorts = {18080, 17001, 17002, 17003, 18090, 18091};

// Tries a real connection, so true means that something accepts on the port, whichever process it
// is; the connection is dropped at once.
bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

enum class Stop { InputEnds, Terminate, Interrupt };

struct StopRow {
    const char* name;
    Stop how;
};

// GoogleTest finds this by its name and prints the row's name in messages instead of its raw
// bytes.
void PrintTo(const StopRow& row, std::ostream* out) {
    *out << row.name;
}

// Each row starts the service on the same fixed ports, so rows cannot run side by side: the later
// one would find the ports taken.
class RunServiceTest : public ::testing::TestWithParam<StopRow> {};

TEST_P(RunServiceTest, ServesTheClientAndLeavesNothingRunning) {
    // Checked before the start, since a foreign listener would otherwise pass for the service
    // further down.
    for (int port : kServicePorts)
        ASSERT_FALSE(listening(port)) << "port " << port << " is taken before the start";
    ChildProgram service({PROTECT_PYTHON3, RUN_SERVICE_PROGRAM});
    ASSERT_TRUE(service.started());
    std::vector<std::string> lines;
    // Collects the lines before "ready", which itself is not stored. Each line may take 30 s; an
    // empty one fails the test and shows a line of the error output.
    for (std::string line = service.outLine(30000); line != "ready"; line = service.outLine(30000)) {
        ASSERT_FALSE(line.empty()) << service.errLine(100);
        lines.push_back(line);
    }
    EXPECT_EQ(lines.front(), "api http://127.0.0.1:18080/api cipher " + kApiCipher);
    for (int port : kServicePorts)
        EXPECT_TRUE(listening(port)) << port;

    ApiProbe api(18080, kApiCipher);
    EXPECT_TRUE(api.call("/api/util", "ping").isResult());
    // The nodes know a client the API server has just created.
    const std::string token = createClient(api, kApiAccessKey);
    ASSERT_FALSE(token.empty());
    NodeProbe node(17003);
    // The token was made through the API on port 18080 and is used here on a node's port, so a
    // login without error_code shows that the two share their clients.
    EXPECT_EQ(node.login(token).count("error_code"), 0u);

    switch (GetParam().how) {
        case Stop::InputEnds:
            service.closeInput();
            break;
        case Stop::Terminate:
            service.sendSignal(SIGTERM);
            break;
        case Stop::Interrupt:
            service.sendSignal(SIGINT);
            break;
    }
    // The exit is awaited first, so the status and the ports are looked at only once the program
    // has ended. All three ways of stopping must give status 0.
    ASSERT_TRUE(service.exited(15000));
    EXPECT_EQ(service.exitStatus(), 0);
    for (int port : kServicePorts)
        EXPECT_FALSE(listening(port)) << port;
}

// The last argument names each case after its row, such as
// Stops/RunServiceTest.ServesTheClientAndLeavesNothingRunning/Terminate. Names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stops, RunServiceTest,
                         ::testing::Values(StopRow{"InputEnds", Stop::InputEnds},
                                           StopRow{"Terminate", Stop::Terminate},
                                           StopRow{"Interrupt", Stop::Interrupt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testbed::probe
