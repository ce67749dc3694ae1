// A child made by fork() lets go of the bound sockets it inherited at once: the parent, after closing
// its own, can listen on the same port again while the child still runs, and the child's inherited
// Socket objects hold a harmless descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ForkTestSupport.h"
#include "jx/net/IpAddress.h"
#include "jx/net/Socket.h"
#include "jx/net/SocketAddress.h"

namespace {

using jx::net::Socket;

struct PortRow {
    const char* name;
    int type;
    bool listens;
};

void PrintTo(const PortRow& row, std::ostream* os) {
    *os << row.name;
}

class ForkedChildPortsTest : public ::testing::TestWithParam<PortRow> {};

// Binds to a port the system picks; TCP also listens, as a forward does.
bool serve(Socket& socket, const PortRow& row, uint16_t port) {
    if (row.listens && !socket.setReuseAddress(true))
        return false;
    if (!socket.bind(jx::net::SocketAddress(jx::net::IpAddress(0x7F000001u), port)))
        return false;
    return !row.listens || socket.listen();
}

TEST_P(ForkedChildPortsTest, TheParentKeepsItsPortWhileTheChildRuns) {
    Socket first(GetParam().type);
    ASSERT_TRUE(serve(first, GetParam(), 0));
    const uint16_t port = first.localAddress().port();
    const int inherited = first.handle();
    int gate[2];
    int ready[2];
    ASSERT_EQ(0, ::pipe(gate));
    ASSERT_EQ(0, ::pipe(ready));

    // The child checks what its copy of the socket is now, says it runs (fork() returns in the parent
    // before the child is under way), then stays until the parent lets it go.
    forktest::Child child([inherited, &gate, &ready] {
        ::close(gate[1]);
        struct stat info {};
        const bool released = ::fstat(inherited, &info) == 0 && S_ISCHR(info.st_mode);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1)
            return 2;
        pollfd wait{gate[0], POLLIN, 0};
        ::poll(&wait, 1, 10000);
        return released ? 0 : 1;
    });
    ASSERT_TRUE(child.started());
    ::close(gate[0]);
    ::close(ready[1]);
    pollfd running{ready[0], POLLIN, 0};
    ASSERT_EQ(1, ::poll(&running, 1, 10000));
    ::close(ready[0]);

    first.close();
    Socket again(GetParam().type);
    EXPECT_TRUE(serve(again, GetParam(), port)) << "the child still holds port " << port;

    ::close(gate[1]);
    EXPECT_EQ(0, child.wait(10000)) << "the child's copy was not released";
}

INSTANTIATE_TEST_SUITE_P(Rows, ForkedChildPortsTest,
                         ::testing::Values(PortRow{"tcp_listener", Socket::TYPE_TCP, true},
                                           PortRow{"udp_socket", Socket::TYPE_UDP, false}),
                         [](const ::testing::TestParamInfo<PortRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
