#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"

namespace {

using jx::async::SocketReactor;
using jx::async::TcpSocket;
using jx::core::Binary;

// A connected socket, a socket without descriptor and one without reactor; every completion is
// written to `results` as "<operation>:<outcome>".
struct Sockets {
    SocketReactor reactor{10};
    TcpSocket mine{&reactor};
    jx::net::Socket peer;
    TcpSocket bare{&reactor, nullptr};
    TcpSocket detached{nullptr};
    std::vector<std::string> results;

    void recv(TcpSocket& s, int maxSize) {
        s.recv(
            maxSize, [this](Binary& data) { results.push_back("recv:" + std::to_string(data.length())); },
            -1);
    }
    void send(TcpSocket& s, const Binary& data) {
        s.send(
            data, [this](bool ok) { results.push_back(ok ? "send:true" : "send:false"); }, -1);
    }
    void connect(TcpSocket& s) {
        s.connect(
            jx::net::SocketAddress(jx::async::test::kLoopback, 9),
            [this](bool ok) { results.push_back(ok ? "connect:true" : "connect:false"); }, 1000);
    }
    void accept(TcpSocket& s) {
        s.accept([this](TcpSocket& c) { results.push_back(c.isValid() ? "accept:socket" : "accept:none"); },
                 -1);
    }
};

struct RefusalRow {
    const char* name;
    void (*act)(Sockets& s);
    std::vector<std::string> expected;  // what has completed once everything refused has been answered
};

void PrintTo(const RefusalRow& row, std::ostream* os) {
    *os << row.name;
}

class TcpSocketRefusalTest : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(TcpSocketRefusalTest, FailureIsPostedNeverDeliveredInsideTheCall) {
    Sockets s;
    ASSERT_TRUE(jx::async::test::connectPair(s.reactor, s.mine, s.peer));
    GetParam().act(s);
    EXPECT_TRUE(s.results.empty());
    const size_t wanted = GetParam().expected.size();
    EXPECT_TRUE(jx::async::test::runUntil(s.reactor, [&] { return s.results.size() >= wanted; }));
    for (int i = 0; i < 3; ++i)
        s.reactor.runOnce(0);
    EXPECT_EQ(s.results, GetParam().expected);

    s.mine.disconnect(nullptr);
    EXPECT_TRUE(jx::async::test::runToIdle(s.reactor));
}

INSTANTIATE_TEST_SUITE_P(
    Preconditions, TcpSocketRefusalTest,
    ::testing::Values(RefusalRow{"RecvOfZeroBytes", [](Sockets& s) { s.recv(s.mine, 0); }, {"recv:0"}},
                      RefusalRow{"SecondRecvWhileOneIsPending",
                                 [](Sockets& s) {
                                     s.recv(s.mine, 10);
                                     s.recv(s.mine, 10);
                                 },
                                 {"recv:0"}},
                      RefusalRow{"AcceptWhileReceiving",
                                 [](Sockets& s) {
                                     s.recv(s.mine, 10);
                                     s.accept(s.mine);
                                 },
                                 {"accept:none"}},
                      RefusalRow{
                          "SendOfNothing", [](Sockets& s) { s.send(s.mine, Binary()); }, {"send:false"}},
                      RefusalRow{"ConnectWhileReceiving",
                                 [](Sockets& s) {
                                     s.recv(s.mine, 10);
                                     s.connect(s.mine);
                                 },
                                 {"connect:false"}},
                      RefusalRow{"EveryOperationWithoutDescriptor",
                                 [](Sockets& s) {
                                     s.recv(s.bare, 10);
                                     s.send(s.bare, Binary("x"));
                                     s.connect(s.bare);
                                     s.accept(s.bare);
                                 },
                                 {"recv:0", "send:false", "connect:false", "accept:none"}},
                      RefusalRow{"OperationsWhileClosing",
                                 [](Sockets& s) {
                                     s.mine.shutdown(nullptr);
                                     s.recv(s.mine, 10);
                                     s.send(s.mine, Binary("x"));
                                 },
                                 {"recv:0", "send:false"}},
                      RefusalRow{"WithoutReactorNothingIsCalled",
                                 [](Sockets& s) {
                                     s.recv(s.detached, 10);
                                     s.send(s.detached, Binary("x"));
                                     s.detached.shutdown([&s] { s.results.push_back("closed"); });
                                 },
                                 {}}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

}  // namespace
