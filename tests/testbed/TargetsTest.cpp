// The test targets: TCP and UDP echo, and the source/sink whose SHA-256 answers the end-to-end tests rely on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "targets/TargetServer.h"
#include "targets/UdpEchoServer.h"

namespace testbed {
namespace {

std::string digestOf(const std::string& s) {
    Sha256 sha;
    sha.update(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return sha.finish();
}

void putLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(TargetsTest, Sha256KnownAnswer) {
    const uint8_t abc[] = {0xBA, 0x78, 0x16, 0xBF};
    EXPECT_EQ(digestOf("abc").substr(0, 4), std::string(reinterpret_cast<const char*>(abc), 4));
}

TEST(TargetsTest, EchoReturnsEverything) {
    TargetServer echo(serveEcho);
    ASSERT_TRUE(echo.start());
    int fd = connectTo("127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    std::string data(300000, 'e');
    std::string back(data.size(), 0);
    ASSERT_TRUE(sendAll(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    ASSERT_TRUE(recvAll(fd, reinterpret_cast<uint8_t*>(&back[0]), back.size()));
    EXPECT_EQ(back, data);
    close(fd);
    echo.stop();
}

TEST(TargetsTest, SinkAnswersTheDigestAndSourceAppendsIt) {
    TargetServer hash(serveHash);
    ASSERT_TRUE(hash.start());
    const size_t n = 1000003;

    // Sink: the answer is the digest of what arrived.
    int up = connectTo("127.0.0.1", hash.port());
    uint8_t head[17] = {'U'};
    putLE64(head + 1, n);
    std::string data(n, 0);
    uint64_t state = 42;
    fillPattern(state, reinterpret_cast<uint8_t*>(&data[0]), n);
    ASSERT_TRUE(sendAll(up, head, 9));
    ASSERT_TRUE(sendAll(up, reinterpret_cast<const uint8_t*>(data.data()), n));
    std::string answer(32, 0);
    ASSERT_TRUE(recvAll(up, reinterpret_cast<uint8_t*>(&answer[0]), 32));
    EXPECT_EQ(answer, digestOf(data));
    close(up);

    // Source: the same seed gives the same bytes, followed by their digest.
    int down = connectTo("127.0.0.1", hash.port());
    head[0] = 'D';
    putLE64(head + 9, 42);
    ASSERT_TRUE(sendAll(down, head, 17));
    std::string received(n + 32, 0);
    ASSERT_TRUE(recvAll(down, reinterpret_cast<uint8_t*>(&received[0]), received.size()));
    EXPECT_EQ(received.substr(0, n), data);
    EXPECT_EQ(received.substr(n), digestOf(data));
    close(down);
    hash.stop();
}

// One connection carrying several commands in a row, as the wide-area bench's warm connections do.
struct CommandRow {
    const char* name;
    std::string commands;  // one letter per command, in order
};

class HashConnectionTest : public ::testing::TestWithParam<CommandRow> {};

TEST_P(HashConnectionTest, EveryCommandIsAnsweredOnTheSameConnection) {
    TargetServer hash(serveHash);
    ASSERT_TRUE(hash.start());
    int fd = connectTo("127.0.0.1", hash.port());
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint64_t seed = 5;
    for (char command : GetParam().commands) {
        const size_t n = 300007 + seed;
        uint8_t head[17] = {static_cast<uint8_t>(command)};
        putLE64(head + 1, n);
        putLE64(head + 9, seed);
        std::string data(n, 0);
        uint64_t state = seed;
        fillPattern(state, reinterpret_cast<uint8_t*>(&data[0]), n);
        if (command == 'U' || command == 'u') {
            ASSERT_TRUE(sendAll(fd, head, 9));
            ASSERT_TRUE(sendAll(fd, reinterpret_cast<const uint8_t*>(data.data()), n));
            std::string answer(command == 'U' ? 32 : 8, 0);
            ASSERT_TRUE(recvAll(fd, reinterpret_cast<uint8_t*>(&answer[0]), answer.size())) << command;
            std::string count(8, 0);
            putLE64(reinterpret_cast<uint8_t*>(&count[0]), n);
            EXPECT_EQ(answer, command == 'U' ? digestOf(data) : count) << command;
        } else {
            ASSERT_TRUE(sendAll(fd, head, command == 'D' ? 17 : 9));
            std::string received(n + (command == 'D' ? 32 : 0), 0);
            ASSERT_TRUE(recvAll(fd, reinterpret_cast<uint8_t*>(&received[0]), received.size())) << command;
            if (command == 'D') {
                EXPECT_EQ(received.substr(0, n), data);
                EXPECT_EQ(received.substr(n), digestOf(data));
            }
        }
        ++seed;
    }
    close(fd);
    hash.stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, HashConnectionTest,
                         ::testing::Values(CommandRow{"DownloadsInARow", "DDD"},
                                           CommandRow{"UploadsInARow", "UUU"},
                                           CommandRow{"CheckedAndCountedMixed", "DUdUuD"}),
                         [](const ::testing::TestParamInfo<CommandRow>& row) { return row.param.name; });

TEST(TargetsTest, UdpEchoReturnsEachDatagramToItsSender) {
    UdpEchoServer echo;
    ASSERT_TRUE(echo.start());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(echo.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Two senders, so that an answer sent to the wrong one (or to a fixed peer) shows.
    int senders[2];
    for (int& fd : senders) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    // An empty datagram is one too (a read of 0 bytes is not an end on UDP).
    for (size_t size : {size_t{0}, size_t{1}, size_t{1500}, size_t{60000}}) {
        for (int s = 0; s < 2; ++s) {
            std::string datagram(size, static_cast<char>('a' + s));
            ASSERT_EQ(send(senders[s], datagram.data(), size, 0), static_cast<ssize_t>(size));
        }
        for (int s = 0; s < 2; ++s) {
            pollfd p{senders[s], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 2000), 1) << size;
            std::string back(65536, 0);
            ssize_t r = recv(senders[s], &back[0], back.size(), 0);
            ASSERT_GE(r, 0);
            back.resize(static_cast<size_t>(r));
            EXPECT_EQ(back, std::string(size, static_cast<char>('a' + s))) << size;
        }
    }
    for (int fd : senders)
        close(fd);
    echo.stop();
}

}  // namespace
}  // namespace testbed
