// Without an installed factory the wrapper creates the tunnel launcher, on the API its embedded
// configuration names.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "LauncherTestSupport.h"
#include "jx/core/Binary.h"
#include "jx/net/SocketEventSelector.h"
#include "tunnel_launcher/TunnelLauncher.h"
#include "tunnel_launcher/encrypt/Tea.h"
#include "tunnel_wrapper/BuildSettings.h"
#include "tunnel_wrapper/TunnelWrapper.h"

namespace {

using jx::core::Binary;
using jx::core::String;

// The text the build would embed for this JSON.
String embed(const std::string& json) {
    Binary cipher;
    EXPECT_TRUE(tunnel::teaEncrypt(cipher, Binary(json.c_str()), tunnel::deriveKey(tunnel::configSeed())));
    return Binary::toBase64(cipher);
}

// A loopback TCP port that refuses connections for as long as this lives: bound, never listening.
class RefusingPort {
  public:
    RefusingPort() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }

  private:
    int m_fd;
    int m_port = 0;
};

TEST(DefaultLauncherTest, TheWrapperStartsTheTunnelLauncherOnTheEmbeddedApi) {
    RefusingPort api;
    ASSERT_NE(0, api.port());
    const String config = embed(R"({"u": "http://127.0.0.1:)" + std::to_string(api.port()) +
                                R"(/api", "h": [["127.0.0.1"]], "e": ""})");
    launchertest::TempDir dir;
    launchertest::RecordingLog log;
    jx::net::SocketEventSelector selector(1000);
    // As the SDK does before its first wrapper.
    tunnel::setDefaultLauncherFactory(tunnel::createTunnelLauncher);
    {
        tunnel::TunnelWrapper wrapper(&log, &selector, config, dir.path().c_str(), "key-1", "", "1.0.0",
                                      false);
        EXPECT_FALSE(wrapper.isRunning());
        // The transport's reason follows (no host answered the lookup's probes).
        EXPECT_TRUE(wrapper.errorText().startsWith("Failed to create client: HTTP: "))
            << wrapper.errorText().utf8();
    }
    tunnel::setDefaultLauncherFactory({});
    const std::vector<std::string> lines = log.linesWith("[Launcher] ");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].find("error [Launcher] Failed to create client: HTTP: ")) << lines[0];
    EXPECT_EQ("info [Launcher] All Clients Removed.", lines[1]);
}

}  // namespace
