// End to end: a target forwarded on two local ports is one tunnel with two forwards, and the reference
// node tells its channels apart by id alone. Thousands of connections held at once over both ports each
// get an id of their own and read back only their own bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "ClientTestbed.h"
#include "tunnel_client/forward/TcpForwardDataChannel.h"
#include "tunnel_client/forward/tcp_channel/TcpChannelServer.h"

namespace testbed {
namespace {

constexpr int kConnections = 2000;
constexpr int kBatch = 40;  // connected before the client accepts them: within every listen backlog

// One application connection: sends its own text once and collects what comes back.
class Application {
  public:
    Application(uint16_t port, std::string text)
        : m_fd(connectTo("127.0.0.1", port)), m_text(std::move(text)) {
        if (m_fd >= 0)
            fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~Application() {
        if (m_fd >= 0)
            close(m_fd);
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send() { return ::send(m_fd, m_text.data(), m_text.size(), MSG_NOSIGNAL) == ssize_t(m_text.size()); }
    // Reads what is there; true once the connection ended.
    bool read() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_got.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || errno != EAGAIN)
                m_ended = true;
            return m_ended;
        }
    }
    bool done() const { return m_ended || m_got.size() >= m_text.size(); }
    const std::string& text() const { return m_text; }
    const std::string& got() const { return m_got; }
    bool ended() const { return m_ended; }

  private:
    int m_fd;
    std::string m_text;
    std::string m_got;
    bool m_ended = false;
};

class EndToEndChannelIdTest : public ClientTestbed {
  protected:
    std::vector<uint16_t> liveIds() const {
        std::vector<uint16_t> ids;
        for (const auto& forward : m_client->downstream()->tcpForwardManager()->forwards()) {
            const jx::net::TcpChannelServer* server = forward->server();
            for (int i = 0; i < server->channelCount(); ++i) {
                const auto* channel = static_cast<const tunnel::TcpForwardDataChannel*>(server->channelAt(i));
                if (channel->isValid())
                    ids.push_back(channel->channelId());
            }
        }
        return ids;
    }
    int channelCount() const {
        int n = 0;
        for (const auto& forward : m_client->downstream()->tcpForwardManager()->forwards())
            n += forward->channelCount();
        return n;
    }
};

TEST_F(EndToEndChannelIdTest, ConnectionsOnTwoPortsOfOneTunnelReadOnlyTheirOwnBytes) {
    startClient();
    ASSERT_TRUE(m_client->addTcpForward(0));
    ASSERT_TRUE(waitReady());
    const auto& forwards = m_client->downstream()->tcpForwardManager()->forwards();
    ASSERT_EQ(forwards.size(), 2u);
    const uint16_t ports[2] = {static_cast<uint16_t>(forwards[0]->port()),
                               static_cast<uint16_t>(forwards[1]->port())};

    std::vector<std::unique_ptr<Application>> apps;
    bool held = true;
    while (held && static_cast<int>(apps.size()) < kConnections) {
        for (int i = 0; i < kBatch; ++i) {
            const size_t index = apps.size();
            // Of different lengths, so that bytes of another connection never pass for one's own.
            apps.push_back(std::make_unique<Application>(
                ports[index % 2], "app " + std::to_string(index) + std::string(index % 97, '.') + "|"));
            ASSERT_TRUE(apps.back()->connected()) << index;
        }
        const int count = static_cast<int>(apps.size());
        held = pump([&] { return channelCount() == count; }, 10000);
    }
    // The node refuses an open for an id it already serves: that connection ends at once.
    EXPECT_TRUE(held) << "a connection ended before it was used, of " << apps.size();
    const std::vector<uint16_t> ids = liveIds();
    EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), ids.size()) << "an id live twice";

    for (const auto& app : apps)
        app->send();  // one that fails reads nothing, below
    pump(
        [&] {
            bool all = true;
            for (const auto& app : apps) {
                app->read();
                all = all && app->done();
            }
            return all;
        },
        60000);
    pump([] { return false; }, 100);  // bytes that reached a second connection would be here by now
    for (const auto& app : apps)
        app->read();
    int wrong = 0;
    for (size_t i = 0; i < apps.size(); ++i) {
        const Application& app = *apps[i];
        if ((app.got() != app.text() || app.ended()) && ++wrong <= 3)
            ADD_FAILURE() << "connection " << i << " on port " << ports[i % 2] << " read \"" << app.got()
                          << "\"" << (app.ended() ? " and ended" : "") << ", not \"" << app.text() << "\"";
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace testbed
