/*
 * Pins down how IPv4 addresses are read, printed and resolved, and how Socket behaves at its
 * edges: with no descriptor, after a move, with a bad buffer range, and when a peer or listener is
 * gone. The tests share no fixture; those that need a peer build a loopback listener or a
 * connected pair with the helpers of NetTestSupport.h. Failures are expected as false, -1 or an
 * empty value, never as an exception or a signal.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <ostream>

#include "NetTestSupport.h"
#include "jx/net/IpAddress.h"
#include "jx/net/Socket.h"
#include "jx/net/SocketAddress.h"

namespace {

using jx::core::Binary;
using jx::core::String;
using jx::net::IpAddress;
using jx::net::Socket;
using jx::net::SocketAddress;

struct ParseRow {
    const char* text;
    uint32_t value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseRow. Without it a failing row would be shown as raw bytes.
void PrintTo(const ParseRow& row, std::ostream* os) {
    *os << row.text;
}

class IpParseTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(IpParseTest, ReadsAsInetAddr) {
    EXPECT_EQ(IpAddress(String(GetParam().text)).value(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Rows, IpParseTest,
                         ::testing::Values(ParseRow{"127.0.0.1", 0x7F000001u},
                                           ParseRow{"10.1.2.3", 0x0A010203u},
                                           ParseRow{"255.255.255.255", 0xFFFFFFFFu}, ParseRow{"256.1.1.1", 0},
                                           ParseRow{"abc", 0}, ParseRow{"", 0},
                                           // shorthand forms inet_addr accepts
                                           ParseRow{"127.1", 0x7F000001u},
                                           ParseRow{"0x7f.0.0.1", 0x7F000001u}));

TEST(AddressTest, TextForms) {
    EXPECT_EQ(IpAddress(0xC0A80001u).toString().utf8(), "192.168.0.1");
    EXPECT_EQ(SocketAddress(IpAddress(0x7F000001u), 8080).toString().utf8(), "127.0.0.1:8080");
    EXPECT_EQ(SocketAddress::any().toString().utf8(), "0.0.0.0:0");
}

TEST(AddressTest, ResolveGivesIpv4Only) {
    EXPECT_TRUE(IpAddress::resolve("").isEmpty());
    const auto numeric = IpAddress::resolve("127.0.0.1");
    // An assertion that ends the test, because the next line indexes the array.
    ASSERT_EQ(numeric.count(), 1);
    EXPECT_EQ(numeric[0].value(), 0x7F000001u);
    EXPECT_EQ(IpAddress::resolveFirst("").value(), 0u);
}

TEST(SocketTest, SocketWithoutDescriptorFailsHarmlessly) {
    // Covers the explicit "no socket" type as well as numbers that are no known type. The cast
    // gives the list a single element type, int.
    for (int type : {static_cast<int>(Socket::TYPE_NONE), 3, -1}) {
        Socket s(type);
        Binary buffer("abcdef");
        Socket out;
        EXPECT_FALSE(s.isValid());
        EXPECT_FALSE(s.bind(SocketAddress::any()));
        EXPECT_FALSE(s.listen());
        EXPECT_FALSE(s.connect(SocketAddress(IpAddress(0x7F000001u), 1)));
        EXPECT_FALSE(s.accept(out));
        EXPECT_FALSE(s.setBlocking(false));
        EXPECT_FALSE(s.isBlocking());
        EXPECT_TRUE(s.hasError());
        // The range 0 to 1 fits the six-byte buffer, so -1 comes from the missing descriptor and
        // not from the range check.
        EXPECT_EQ(s.send(buffer, 0, 1), -1);
        EXPECT_EQ(s.recv(buffer, 0, 1), -1);
        EXPECT_EQ(s.localAddress(), SocketAddress::any());
        EXPECT_FALSE(s.poll(true, true, true, 0));
    }
}

TEST(SocketTest, SendingToAVanishedPeerDoesNotRaiseSigpipe) {
    Socket a, b;
    jx::net::test::tcpPair(a, b);
    struct sigaction current {};
    // With a null new action sigaction only reads the current setting. It is read after the pair
    // exists, when the socket code has had its chance to ignore the signal.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    // Linger with zero seconds makes close() send a reset instead of an orderly end, so sends from
    // the other side soon fail.
    b.setLinger(true, 0);
    b.close();
    Binary data("x");
    int result = 0;
    // The first sends may still succeed, because the reset needs a moment to arrive. The loop
    // stops at the first failure; with the default signal action that failure would end the test
    // process instead.
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = a.send(data, 0, 1);  // reset arrives, then EPIPE
    EXPECT_EQ(result, -1);
}

TEST(SocketTest, MoveAndSwapLeaveTheSourceEmptyAndBlocking) {
    Socket b(Socket::TYPE_UDP);
    // Non-blocking is not the default, so finding it in the target shows that the mode moves along
    // with the descriptor.
    ASSERT_TRUE(b.setBlocking(false));
    const int fd = b.handle();
    Socket a(std::move(b));
    EXPECT_EQ(a.handle(), fd);
    EXPECT_FALSE(a.isBlocking());
    EXPECT_FALSE(b.isValid());
    Socket empty;
    empty.swap(a);
    EXPECT_EQ(empty.handle(), fd);
    EXPECT_FALSE(a.isValid());
    // A moved-from socket can be assigned to again and takes over the same descriptor.
    b = std::move(empty);
    EXPECT_EQ(b.handle(), fd);
}

TEST(SocketTest, SendAndRecvCheckTheRangeBeforeTheSystemCall) {
    Socket a, b;
    jx::net::test::tcpPair(a, b);
    Binary six("abcdef");
    // The buffer has 6 bytes: 2 + 5 = 7 is one too many, while 2 + 4 = 6 further down just fits.
    // The length 0x7FFFFFFF is there because offset plus length would overflow an int, and a check
    // that simply adds them could let it pass.
    EXPECT_EQ(a.send(six, 2, 5), -1);
    EXPECT_EQ(a.send(six, -1, 1), -1);
    EXPECT_EQ(a.send(six, 1, 0x7FFFFFFF), -1);
    EXPECT_EQ(a.send(six, 2, 4), 4);
    Binary in;
    in.resize(8);
    // 6 + 4 = 10 exceeds the 8 bytes of the buffer. The refused call must not consume anything, as
    // the next recv still gets all four bytes.
    EXPECT_EQ(b.recv(in, 6, 4), -1);
    ASSERT_TRUE(b.poll(true, false, false, 2000));
    EXPECT_EQ(b.recv(in, 4, 4), 4);
    EXPECT_EQ(Binary(in, 4, 4), Binary("cdef"));
}

TEST(SocketTest, AcceptOnlyIntoAnEmptySocket) {
    Socket listener = jx::net::test::listenLoopback();
    Socket client(Socket::TYPE_TCP);
    // The system completes the handshake from the listen queue, so a blocking connect returns
    // although nobody has called accept yet.
    ASSERT_TRUE(client.connect(listener.localAddress()));
    Socket occupied(Socket::TYPE_TCP);
    const int fd = occupied.handle();
    // The refusal must come before a connection is taken from the queue: the occupied socket keeps
    // its descriptor, and the accept into an empty socket below still gets this same client.
    EXPECT_FALSE(listener.accept(occupied));
    EXPECT_EQ(occupied.handle(), fd);
    Socket accepted;
    EXPECT_TRUE(listener.accept(accepted));
    EXPECT_EQ(accepted.peerAddress(), client.localAddress());
}

TEST(SocketTest, BlockingConnectToAClosedPortFails) {
    SocketAddress closed;
    {
        // The system just handed out this port, and the listener closes at the end of the block,
        // so very likely nothing listens there when connect is tried.
        Socket probe = jx::net::test::listenLoopback();
        closed = probe.localAddress();
    }
    Socket s(Socket::TYPE_TCP);
    EXPECT_FALSE(s.connect(closed));
    // A failed connect must leave the blocking mode as it was.
    EXPECT_TRUE(s.isBlocking());
}

}  // namespace
