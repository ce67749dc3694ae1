// Faults switched on per node at run time, and kick: what a logged-in connection and a new connection of
// that node see, and that the other node and the tunnels are left alone.
#include <gtest/gtest.h>

#include "NodeProbe.h"

namespace testbed::probe {
namespace {

class NodeFaultTest : public ::testing::Test, protected NodeFixtureBase {
  protected:
    void SetUp() override { startNode(); }
    void TearDown() override { stopNode(); }
    std::unique_ptr<NodeProbe> loggedIn(int node) {
        auto probe = std::make_unique<NodeProbe>(m_node->port(node));
        EXPECT_EQ(probe->login("token-a").count("error_code"), 0u) << "node " << node;
        return probe;
    }
    static Dict latencyCall() { return {{"@", "call"}, {"method", "latency_query"}, {"target_id", "1"}}; }
};

// What a client would take for the start of a frame: a size it accepts and the 01 prefix of a
// dictionary or of tunnel data.
bool startsLikeAFrame(const Bytes& b) {
    if (b.size() < 6)
        return false;
    uint32_t size = getLE32(b.data());
    return size >= 6 && size <= kMaxFrame && b[4] == 0x01 && (b[5] == kKindDictionary || b[5] == kKindData);
}

struct FaultRow {
    const char* name;
    Fault fault;
};

TEST_F(NodeFaultTest, EachFaultMeetsCurrentAndNewConnectionsOfItsNodeOnly) {
    const FaultRow rows[] = {
        {"silence", Fault::Silence},
        {"close", Fault::Close},
        {"reset", Fault::Reset},
        {"refuse", Fault::RefuseLogins},
        {"garbage", Fault::Garbage},
        {"oversize", Fault::Oversize},
        {"negative", Fault::NegativeLatency},
        {"blackhole", Fault::Blackhole},
        {"drip", Fault::Drip},
        {"stall", Fault::Stall},
        {"overgrant", Fault::Overgrant},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto current = loggedIn(0);
        auto other = loggedIn(1);
        m_node->setFault(0, row.fault, true);  // applied when it returns
        auto fresh = std::make_unique<NodeProbe>(m_node->port(0));
        ASSERT_TRUE(fresh->connected());

        switch (row.fault) {
            case Fault::Silence:
                // The calls are handled but their answers dropped; after the silence the next answer is the
                // one to the next call.
                EXPECT_TRUE(current->call("zero_make", {}, 500).empty());
                EXPECT_TRUE(fresh->call("zero_make", {}, 500).empty());
                break;
            case Fault::Close:
                EXPECT_TRUE(current->closedByPeer(2000));
                EXPECT_FALSE(current->resetByPeer(0)) << "reset instead of an orderly end";
                EXPECT_TRUE(fresh->closedByPeer(2000));
                EXPECT_FALSE(fresh->resetByPeer(0)) << "reset instead of an orderly end";
                break;
            case Fault::Reset:
                EXPECT_TRUE(current->resetByPeer(2000));
                EXPECT_TRUE(fresh->resetByPeer(2000));
                break;
            case Fault::RefuseLogins: {
                EXPECT_EQ(current->call("latency_query", {{"target_id", "1"}})["latency"], "7")
                    << "a logged-in session is left alone";
                Dict answer = fresh->login("token-a");
                EXPECT_EQ(answer["error_code"], "401");
                EXPECT_EQ(answer["error_msg"], "Login refused");
                break;
            }
            case Fault::Garbage: {
                for (NodeProbe* probe : {current.get(), fresh.get()}) {
                    Bytes burst = probe->readRaw(4096);
                    EXPECT_EQ(burst.size(), 4096u);
                    EXPECT_FALSE(startsLikeAFrame(burst));
                }
                // An answer is replaced by as many bytes.
                const Bytes answer = dictFrame({{"@", "return"}, {"latency", "7"}});
                current->sendDict(latencyCall());
                Bytes replaced = current->readRaw(answer.size());
                EXPECT_EQ(replaced.size(), answer.size());
                EXPECT_NE(replaced, answer);
                EXPECT_TRUE(current->readRaw(1, 300).empty()) << "more bytes than the answer had";
                break;
            }
            case Fault::Oversize:
                for (NodeProbe* probe : {current.get(), fresh.get()}) {
                    Bytes header = probe->readRaw(4);
                    ASSERT_EQ(header.size(), 4u);
                    EXPECT_EQ(getLE32(header.data()), 16777216u + 4u);
                }
                // The usual frames follow the header.
                EXPECT_EQ(current->call("latency_query", {{"target_id", "1"}})["latency"], "7");
                EXPECT_FALSE(fresh->call("zero_make")["zero_id"].empty());
                break;
            case Fault::Overgrant:
                // Calls are answered as usual; the grants show on channels only (NodeWindowTest).
                EXPECT_EQ(current->call("latency_query", {{"target_id", "1"}})["latency"], "7");
                break;
            case Fault::NegativeLatency:
                EXPECT_EQ(current->call("latency_query", {{"target_id", "1"}})["latency"], "-1");
                fresh->login("token-a");
                EXPECT_EQ(fresh->call("latency_query", {{"target_id", "1"}})["latency"], "-1");
                break;
            case Fault::Drip: {
                // Other answers come as usual; the one that opens a tunnel comes a byte per second of the
                // node's clock.
                EXPECT_EQ(current->call("latency_query", {{"target_id", "1"}})["latency"], "7");
                current->sendDict({{"@", "call"}, {"method", "tunnel_create"}, {"target_id", "7"}});
                EXPECT_TRUE(current->readRaw(1, 300).empty()) << "a byte before its second";
                Bytes frame;
                for (int second = 0; second < 4; ++second) {
                    advance(1000);
                    const Bytes byte = current->readRaw(1);
                    ASSERT_EQ(byte.size(), 1u) << "second " << second;
                    frame.insert(frame.end(), byte.begin(), byte.end());
                    EXPECT_TRUE(current->readRaw(1, 100).empty()) << "more than a byte a second";
                }
                const uint32_t size = getLE32(frame.data());
                ASSERT_LT(size, 200u);
                // The rest, in steps that the node's idle limit never takes for silence of any session.
                for (int64_t waited = 0; waited < int64_t{size} * 1000; waited += 30000) {
                    advance(30000);
                    current->sendDict(latencyCall());
                    fresh->sendDict(latencyCall());
                    EXPECT_EQ(other->call("latency_query", {{"target_id", "1"}})["latency"], "42");
                }
                const Bytes rest = current->readRaw(size - frame.size());
                frame.insert(frame.end(), rest.begin(), rest.end());
                ASSERT_EQ(frame.size(), size);
                EXPECT_FALSE(decodeDict(frame.data() + 6, frame.size() - 6)["tunnel_id"].empty());
                break;
            }
            case Fault::Stall:
            case Fault::Blackhole:
                // No answer and no end: the calls are not even read.
                EXPECT_TRUE(current->call("zero_make", {}, 500).empty());
                EXPECT_TRUE(fresh->call("zero_make", {}, 500).empty());
                EXPECT_FALSE(current->closedByPeer(0));
                break;
        }
        // The other node is untouched, old and new connections alike.
        EXPECT_EQ(other->call("latency_query", {{"target_id", "1"}})["latency"], "42");
        EXPECT_EQ(loggedIn(1)->call("latency_query", {{"target_id", "1"}})["latency"], "42");

        m_node->clearFaults(0);
        if (row.fault == Fault::Silence) {
            // Still open, answering again, and the answers dropped during the silence stay dropped.
            Dict answer = current->call("latency_query", {{"target_id", "1"}});
            EXPECT_EQ(answer["latency"], "7");
            EXPECT_EQ(answer.count("zero_id"), 0u);
            answer = fresh->call("latency_query", {{"target_id", "1"}});
            EXPECT_EQ(answer["error_code"], "403");
            EXPECT_EQ(answer.count("zero_id"), 0u);
        }
        if (row.fault == Fault::Blackhole || row.fault == Fault::Stall) {
            // The calls sent into the blackhole waited unread and are answered now, in order.
            for (NodeProbe* probe : {current.get(), fresh.get()}) {
                EXPECT_EQ(probe->call("latency_query", {{"target_id", "1"}}).count("zero_id"), 1u);
                EXPECT_EQ(probe->call("latency_query", {{"target_id", "1"}}).count("zero_id"), 0u);
            }
        }
        EXPECT_EQ(loggedIn(0)->call("latency_query", {{"target_id", "1"}})["latency"], "7")
            << "after clearing";
    }
}

TEST_F(NodeFaultTest, FaultsAreSwitchedOffOneByOne) {
    m_node->setFault(0, Fault::NegativeLatency, true);
    m_node->setFault(0, Fault::RefuseLogins, true);
    NodeProbe refused(m_node->port(0));
    EXPECT_EQ(refused.login("token-a")["error_code"], "401");
    m_node->setFault(0, Fault::RefuseLogins, false);
    auto probe = loggedIn(0);
    EXPECT_EQ(probe->call("latency_query", {{"target_id", "1"}})["latency"], "-1") << "still on";
}

TEST_F(NodeFaultTest, KickResetsTheCurrentConnectionsOnlyAndTheirTunnelsLiveOn) {
    auto first = loggedIn(0);
    std::string id = first->call("tunnel_create", {{"target_id", "7"}})["tunnel_id"];
    ASSERT_FALSE(id.empty());
    auto other = loggedIn(1);
    m_node->kick(0);
    EXPECT_TRUE(first->resetByPeer(2000));
    EXPECT_EQ(other->call("latency_query", {{"target_id", "1"}})["latency"], "42");
    // Nothing persists: a new connection on the same node is served and takes the tunnel back.
    auto second = loggedIn(0);
    EXPECT_EQ(second->call("tunnel_attach", {{"tunnel_id", id}, {"target_id", "7"}}).count("error_code"), 0u);
}

}  // namespace
}  // namespace testbed::probe
