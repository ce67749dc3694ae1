// Channel ids belong to the tunnel: the node names a channel by kind and id alone, so the channels of all
// forwards of one kind share one id space, and every packet from the node reaches exactly one channel.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TunnelTestSupport.h"
#include "tunnel_client/engine/ChannelRegistry.h"
#include "tunnel_client/forward/ForwardTunnel.h"
#include "tunnel_client/forward/TcpForwardManager.h"
#include "tunnel_client/forward/UdpForwardManager.h"
#include "tunnel_client/forward/udp_channel/UdpChannelServer.h"

namespace tunnel::test {
namespace {

using jx::core::readLE16;

// Enough connections on two forwards that ids drawn per forward would meet: with about 1000 live on
// each, some fifteen of them would be expected to collide.
constexpr int kConnections = 2000;

Binary nodeMessage(packet::Kind kind, int type, uint16_t channel, const Binary& body = Binary()) {
    Binary p;
    p.append(static_cast<uint8_t>(kind));
    p.append(static_cast<uint8_t>(type));
    jx::core::appendLE32(p, 0);
    jx::core::appendLE16(p, channel);
    p.append(body);
    return p;
}
Binary nodeData(packet::Kind kind, uint16_t channel, const std::string& payload) {
    Binary body;
    jx::core::appendLE16(body, static_cast<uint16_t>(payload.size()));
    body.append(Binary(payload));
    return nodeMessage(kind, 4, channel, body);
}

class TunnelChannelIdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tunnel = std::make_unique<ForwardTunnel>(&selector, jx::net::IpAddress(0x7F000001u), "");
        ASSERT_TRUE(tunnel->open("t-1"));
        tunnel->setUpstream(&upstream);
    }
    void nodeSends(Binary packet) {
        jx::core::writeLE32(packet.data() + 2, nodeSeq++);
        tunnel->receive(packet);
    }
    // The ids of the client's messages of one kind and type, in the order sent.
    std::vector<uint16_t> idsOf(packet::Kind kind, int type) const {
        std::vector<uint16_t> ids;
        for (const Binary& p : upstream.packets) {
            if (p[0] == kind && p[1] == type)
                ids.push_back(readLE16(p.data() + 6));
        }
        return ids;
    }
    // Which application (by the text it sent, "app <i>") each channel id carries.
    std::map<uint16_t, std::string> applicationsById(packet::Kind kind) const {
        std::map<uint16_t, std::string> out;
        for (const Binary& p : upstream.packets) {
            if (p[0] == kind && p[1] == 4)
                out[readLE16(p.data() + 6)] = Binary(p, 10, readLE16(p.data() + 8)).toStdString();
        }
        return out;
    }
    // Each channel is told it is connected, then gets data naming its id.
    // pauseEvery > 0: the data goes in batches with a short pause between, so that datagrams written to
    // the shared UDP socket reach their endpoints before it has to take more (a loaded machine may
    // otherwise drop some, as UDP may).
    void nodeAnswers(packet::Kind kind, const std::vector<uint16_t>& ids, int pauseEvery = 0) {
        for (uint16_t id : ids) {
            Binary connected;
            connected.append(uint8_t{1});
            nodeSends(nodeMessage(kind, 2, id, connected));
        }
        int sent = 0;
        for (uint16_t id : ids) {
            nodeSends(nodeData(kind, id, "to " + std::to_string(id)));
            if (pauseEvery > 0 && ++sent % pauseEvery == 0)
                pumpFor(selector, 2);
        }
    }

    jx::net::SocketEventSelector selector{1000};
    RecordingUpstream upstream;
    std::unique_ptr<ForwardTunnel> tunnel;
    uint32_t nodeSeq = 0;
};

TEST_F(TunnelChannelIdTest, TcpConnectionsOfTwoForwardsHaveTheirOwnIdsAndBytes) {
    TcpForward* forwards[2] = {tunnel->tcpForwardManager()->add(0), tunnel->tcpForwardManager()->add(0)};
    ASSERT_NE(forwards[0], nullptr);
    ASSERT_NE(forwards[1], nullptr);
    // Held at once, connected a batch at a time so that no listen backlog overflows.
    std::vector<std::unique_ptr<AppSocket>> apps;
    const int batch = 40;
    while (static_cast<int>(apps.size()) < kConnections) {
        for (int i = 0; i < batch; ++i) {
            const TcpForward* forward = forwards[apps.size() % 2];
            apps.push_back(std::make_unique<AppSocket>(static_cast<uint16_t>(forward->port())));
        }
        const int connected = static_cast<int>(apps.size());
        ASSERT_TRUE(pumpUntil(selector, [&] {
            return forwards[0]->channelCount() + forwards[1]->channelCount() == connected;
        })) << connected;
    }
    const std::vector<uint16_t> ids = idsOf(packet::kTcp, 1);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kConnections));
    EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), ids.size()) << "an id live twice";

    for (size_t i = 0; i < apps.size(); ++i)
        apps[i]->write("app " + std::to_string(i));
    std::map<uint16_t, std::string> sender;
    ASSERT_TRUE(pumpUntil(selector, [&] {
        sender = applicationsById(packet::kTcp);
        return idsOf(packet::kTcp, 4).size() == apps.size();
    }));
    EXPECT_EQ(sender.size(), apps.size()) << "two applications on one id";

    nodeAnswers(packet::kTcp, ids);
    std::vector<std::string> got(apps.size());
    pumpUntil(selector, [&] {
        bool all = true;
        for (size_t i = 0; i < apps.size(); ++i) {
            got[i] += apps[i]->read();
            all = all && !got[i].empty();
        }
        return all;
    });
    pumpFor(selector, 20);  // a message that reached a second application would be here by now
    std::map<std::string, uint16_t> idOf;
    for (const auto& entry : sender)
        idOf[entry.second] = entry.first;
    int wrong = 0;
    for (size_t i = 0; i < apps.size(); ++i) {
        got[i] += apps[i]->read();
        const std::string expected = "to " + std::to_string(idOf["app " + std::to_string(i)]);
        if (got[i] != expected && ++wrong <= 3)
            ADD_FAILURE() << "app " << i << " read \"" << got[i] << "\", not \"" << expected << "\"";
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(TunnelChannelIdTest, UdpEndpointsOfTwoForwardsHaveTheirOwnIdsAndDatagrams) {
    auto* manager = static_cast<UdpForwardManager*>(tunnel->udpForwardManager());
    UdpForward* forwards[2] = {manager->add(0), manager->add(0)};
    ASSERT_NE(forwards[0], nullptr);
    ASSERT_NE(forwards[1], nullptr);
    std::vector<std::unique_ptr<UdpEndpoint>> endpoints;
    const int batch = 40;  // well within the shared sockets' receive buffers
    while (static_cast<int>(endpoints.size()) < kConnections) {
        for (int i = 0; i < batch; ++i) {
            const UdpForward* forward = forwards[endpoints.size() % 2];
            endpoints.push_back(std::make_unique<UdpEndpoint>());
            ASSERT_TRUE(endpoints.back()->sendTo(Binary("app " + std::to_string(endpoints.size() - 1)),
                                                 static_cast<uint16_t>(forward->port())));
        }
        const int opened = static_cast<int>(endpoints.size());
        ASSERT_TRUE(pumpUntil(selector, [&] {
            return forwards[0]->channelCount() + forwards[1]->channelCount() == opened;
        })) << opened;
    }
    const std::vector<uint16_t> ids = idsOf(packet::kUdp, 1);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kConnections));
    EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), ids.size()) << "an id live twice";
    const std::map<uint16_t, std::string> sender = applicationsById(packet::kUdp);
    EXPECT_EQ(sender.size(), endpoints.size()) << "two endpoints on one id";

    nodeAnswers(packet::kUdp, ids, batch);
    ASSERT_TRUE(pumpUntil(selector, [&] {
        bool all = true;
        for (const auto& endpoint : endpoints) {
            endpoint->read();
            all = all && !endpoint->received.empty();
        }
        return all;
    }));
    pumpFor(selector, 20);
    std::map<std::string, uint16_t> idOf;
    for (const auto& entry : sender)
        idOf[entry.second] = entry.first;
    int wrong = 0;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        endpoints[i]->read();
        const std::string expected = "to " + std::to_string(idOf["app " + std::to_string(i)]);
        const std::vector<Binary>& received = endpoints[i]->received;
        if ((received.size() != 1 || text(received[0]) != expected) && ++wrong <= 3)
            ADD_FAILURE() << "endpoint " << i << " read " << received.size() << " datagrams, not \""
                          << expected << "\"";
    }
    EXPECT_EQ(wrong, 0);
}

// The table the forwards of one kind share: an id a closed channel whose messages still wait holds is
// not drawn again, and once every id is held there is none to give.
TEST(TunnelChannelTable, IdsOfWaitingChannelsStayTakenAndAFullTableGivesNone) {
    ChannelRegistry table;
    const auto channel = [](uint32_t id) {
        return std::make_unique<ChannelState>(nullptr, packet::kTcp, static_cast<uint16_t>(id), nullptr,
                                              nullptr, 16384, nullptr);
    };
    for (uint32_t id = 1; id <= 65535; ++id) {
        if (id != 7 && id != 9)
            table.add(channel(id));
    }
    table.keepWaiting(channel(7));
    EXPECT_EQ(table.pickId(), 9);
    table.add(channel(9));
    EXPECT_EQ(table.pickId(), 0);
}

}  // namespace
}  // namespace tunnel::test
