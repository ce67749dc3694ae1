// The launcher tests' port finder calls a port free when the forwards could bind it: a TCP port whose
// last connection is still in TIME_WAIT (as after a burst of short connections) is free, since the
// forward's listener binds it with SO_REUSEADDR; a port someone listens on is not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "LauncherTestSupport.h"
#include "jx/net/SocketEventSelector.h"
#include "jx/net/TcpSocketAccepter.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Listens on an ephemeral loopback port, takes one connection and closes it from the listening side
// first, so that side's end of it stays in TIME_WAIT; returns that port, 0 on failure.
int portInTimeWait() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 0;
    const int accepted = ::accept(listener, nullptr, nullptr);
    if (accepted < 0)
        return 0;
    ::close(accepted);  // the active close: this end goes to TIME_WAIT once the client closes too
    char byte;
    const bool ended = ::read(client, &byte, 1) == 0;
    ::close(client);
    ::close(listener);
    return ended ? ntohs(address.sin_port) : 0;
}

TEST(FreePortsTest, APortInTimeWaitIsFreeAsForTheForwardsListener) {
    const int port = portInTimeWait();
    ASSERT_NE(0, port);
    EXPECT_TRUE(launchertest::canBind(SOCK_STREAM, port)) << "port " << port;

    jx::net::SocketEventSelector selector(1000);
    const jx::net::TcpSocketAccepter forward(
        &selector, jx::net::SocketAddress(jx::net::IpAddress(jx::core::String("127.0.0.1")),
                                          static_cast<uint16_t>(port)));
    ASSERT_TRUE(forward.isValid()) << "the forward's own bind failed on port " << port;
    EXPECT_FALSE(launchertest::canBind(SOCK_STREAM, port)) << "a port a forward listens on is free";
}

}  // namespace
