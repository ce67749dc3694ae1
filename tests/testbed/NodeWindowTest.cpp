// TCP channels on the reference node: open, the window rules both ways and close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <functional>

#include "NodeProbe.h"

namespace testbed::probe {
namespace {

// A target the test drives by hand: one accepted connection at a time.
class ManualTarget {
  public:
    // The port stays 0 in the bind, so the kernel picks a free one; getsockname() then writes the
    // real port back into the same addr, for port() to hand out.
    ManualTarget() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_listen, 8);
        socklen_t len = sizeof addr;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~ManualTarget() {
        if (m_conn >= 0)
            close(m_conn);
        close(m_listen);
    }
    uint16_t port() const { return m_port; }
    // Waits for one connection and keeps it in m_conn, which read(), write() and sawEnd() then
    // use. A second call overwrites m_conn, so call closeConnection() before it.
    bool accept(int timeoutMs = 2000) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        m_conn = ::accept(m_listen, nullptr, nullptr);
        return m_conn >= 0;
    }
    // Reads exactly n bytes; what arrived (shorter on time-out or close).
    std::string read(size_t n, int timeoutMs = 2000) {
        std::string out;
        // The time-out covers one wait, not the whole read: each piece that arrives starts it
        // afresh.
        while (out.size() < n) {
            pollfd p{m_conn, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                break;
            char buf[65536];
            // Capped at what is still missing, so bytes after the n-th stay in the socket for the
            // next read() or for sawEnd().
            ssize_t r = recv(m_conn, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0)
                break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // True for an orderly close (recv gives 0) and for a reset (-1). A data byte still waiting
    // gives false and is consumed, so read all the expected data first.
    bool sawEnd(int timeoutMs = 2000) {
        pollfd p{m_conn, POLLIN, 0};
        char c;
        return poll(&p, 1, timeoutMs) > 0 && recv(m_conn, &c, 1, 0) <= 0;
    }
    void write(const std::string& s) {
        sendAll(m_conn, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    void closeConnection() {
        close(m_conn);
        // The destructor closes m_conn unless it is negative; without this the descriptor would be
        // closed twice.
        m_conn = -1;
    }

  private:
    int m_listen;
    int m_conn = -1;
    uint16_t m_port;
};

class NodeWindowTest : public ::testing::Test, protected NodeFixtureBase {
  protected:
    void SetUp() override {
        // m_target is a member, so it is already listening when the node is told its port.
        startNode(Endpoint{"127.0.0.1", m_target.port()});
        m_probe = std::make_unique<NodeProbe>(m_node->port(0));
        m_probe->login("token-a");
        ASSERT_FALSE(m_probe->call("tunnel_create", {{"target_id", "1"}})["tunnel_id"].empty());
    }
    void TearDown() override {
        m_probe.reset();
        stopNode();
    }
    // Stamps packets with consecutive numbers from 0. Packets sent around this helper do not
    // advance m_seq.
    void send(Bytes packet) { m_probe->sendPacket(std::move(packet), m_seq++); }
    // Opens channel 1 granting the node `grant` bytes, and checks the answer: open reply, first window.
    void open(int32_t grant) {
        // The grant goes out without waiting for the open reply. A failed ASSERT in here only
        // leaves this helper; the calling test runs on.
        send(openPacket(1, 80));
        send(windowPacket(1, grant));
        ASSERT_TRUE(m_target.accept());
        Bytes reply, window;
        ASSERT_TRUE(m_probe->nextChannelPacket(reply));
        ASSERT_TRUE(m_probe->nextChannelPacket(window));
        // Byte 1 is the kind of packet (2 open reply, 5 window), bytes 6 and 7 hold the channel,
        // low byte first, and the last byte of a reply is 1 for success. The window's last four
        // bytes 0, 0, 0x10, 0 read as 0x100000, or 1048576.
        EXPECT_EQ(reply, (Bytes{2, 2, 0, 0, 0, 0, 1, 0, 1}));
        EXPECT_EQ(window, (Bytes{2, 5, 1, 0, 0, 0, 1, 0, 0, 0, 0x10, 0})) << "first window of 1048576";
    }
    void sendData(const std::string& s) {
        send(dataPacket(1, reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    // Payload bytes of data messages until `until` returns true or 2 s pass, then for another 200 ms of
    // quiet (to see what should not come); other packets go to `others`.
    std::string receiveData(const std::function<bool(const std::string&, const std::vector<Bytes>&)>& until,
                            std::vector<Bytes>* others = nullptr) {
        std::string data;
        std::vector<Bytes> rest;
        Bytes p;
        auto take = [&](int timeoutMs) {
            if (!m_probe->nextChannelPacket(p, timeoutMs))
                return false;
            // Kind 4 is data, whose payload starts after 10 header bytes; every other kind is kept
            // whole, in order of arrival.
            if (p[1] == 4)
                data.append(p.begin() + 10, p.end());
            else
                rest.push_back(p);
            return true;
        };
        // The condition is tested before each wait, so one that already holds reads nothing here.
        // The 2 s apply to each packet, not to the sum.
        while (!until(data, rest) && take(2000)) {
        }
        while (take(200)) {
        }
        if (others)
            *others = rest;
        return data;
    }
    // Stops waiting at `bytes` but returns any surplus too, so comparing the size with the exact
    // number also catches a node that sends too much.
    std::string receiveData(size_t bytes, std::vector<Bytes>* others = nullptr) {
        return receiveData(
            [bytes](const std::string& d, const std::vector<Bytes>&) { return d.size() >= bytes; }, others);
    }

    // Sends the node's whole first window in pieces, the node's clock moving msPerPiece before each, the
    // target taking each at once; returns the sum of the grants that come back.
    int64_t grantsForOneWindow(int64_t msPerPiece) {
        open(131072);
        const size_t piece = 16384;
        const std::string payload(piece, 'w');
        for (int64_t sent = 0; sent < kFirstWindow; sent += static_cast<int64_t>(piece)) {
            advance(msPerPiece);
            sendData(payload);
            EXPECT_EQ(m_target.read(piece).size(), piece);
        }
        std::vector<Bytes> windows;
        auto sum = [](const std::vector<Bytes>& w) {
            int64_t total = 0;
            for (const Bytes& p : w)
                total += static_cast<int32_t>(getLE32(p.data() + 8));
            return total;
        };
        receiveData(
            [&](const std::string&, const std::vector<Bytes>& w) { return sum(w) > kFirstWindow - 16384; },
            &windows);
        return sum(windows);
    }

    static constexpr int64_t kFirstWindow = 1048576;
    ManualTarget m_target;
    std::unique_ptr<NodeProbe> m_probe;
    uint32_t m_seq = 0;
};

TEST_F(NodeWindowTest, DataSentBeforeTheOpenReplyReachesTheTarget) {
    send(openPacket(1, 80));
    sendData("early");
    ASSERT_TRUE(m_target.accept());
    EXPECT_EQ(m_target.read(5), "early");
}

TEST_F(NodeWindowTest, CloseRightAfterOpenStillDeliversTheData) {
    // Open, data and close in one write: they arrive while the target connection is still being made.
    Bytes burst;
    // This test bypasses send(), so it numbers its three packets itself, from 0 as m_seq would.
    uint32_t seq = 0;
    const std::string text = "quick";
    // Each packet is a copy because stampSeq() writes into it and the elements of an initializer
    // list are const.
    for (Bytes packet : {openPacket(1, 80), dataPacket(1, reinterpret_cast<const uint8_t*>(text.data()), 5),
                         closePacket(1)}) {
        stampSeq(packet.data(), seq++);
        Bytes frame = dataFrame(packet);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    m_probe->sendFrame(burst);
    ASSERT_TRUE(m_target.accept());
    EXPECT_EQ(m_target.read(5), "quick");
    EXPECT_TRUE(m_target.sawEnd());
}

TEST_F(NodeWindowTest, RefusesAnOpenItCannotConnect) {
    // A port that was bound once and is closed now: nothing listens there.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    // The node from SetUp() points at m_target, which does accept, so it is replaced by one aimed
    // at the closed port. m_seq is still 0 because nothing was sent through send() yet.
    m_probe.reset();
    stopNode();
    startNode(Endpoint{"127.0.0.1", ntohs(addr.sin_port)});
    m_probe = std::make_unique<NodeProbe>(m_node->port(0));
    m_probe->login("token-a");
    m_probe->call("tunnel_create", {{"target_id", "1"}});

    send(openPacket(1, 80));
    Bytes reply;
    ASSERT_TRUE(m_probe->nextChannelPacket(reply));
    EXPECT_EQ(reply, (Bytes{2, 2, 0, 0, 0, 0, 1, 0, 0})) << "open to a closed port not refused";
}

TEST_F(NodeWindowTest, GrantsPerQuarterWindowWrittenToTheTarget) {
    open(131072);
    constexpr int64_t kStep = kFirstWindow / 4;
    constexpr int64_t kTotal = 300000;
    std::string payload(kTotal, 'u');
    for (size_t at = 0; at < payload.size(); at += 10000)
        sendData(payload.substr(at, 10000));
    EXPECT_EQ(m_target.read(payload.size()), payload);
    std::vector<Bytes> windows;
    // Grants follow what was written, in steps of a quarter of the window: 300000 bytes earn 262144..300000.
    receiveData(
        [](const std::string&, const std::vector<Bytes>& w) {
            int64_t sum = 0;
            for (const Bytes& p : w)
                sum += static_cast<int32_t>(getLE32(p.data() + 8));
            return sum >= kStep;
        },
        &windows);
    int64_t granted = 0;
    for (const Bytes& w : windows) {
        ASSERT_EQ(w[1], 5);
        int32_t g = static_cast<int32_t>(getLE32(w.data() + 8));
        EXPECT_GE(g, kStep);
        granted += g;
    }
    EXPECT_GE(granted, kStep);
    EXPECT_LE(granted, kTotal);
}

// The node tunes its grants as a client does: a target that takes a whole window within about a round
// trip (the node's clock stands still: well within one) earns the client a doubled window; one that
// takes longer is granted back only what it took.
TEST_F(NodeWindowTest, GrantsGrowWhenTheTargetTakesAWholeWindowWithinARoundTrip) {
    EXPECT_EQ(grantsForOneWindow(0), 2 * kFirstWindow);
}

TEST_F(NodeWindowTest, GrantsOfASlowTargetDoNotGrow) {
    const int64_t granted = grantsForOneWindow(10);
    EXPECT_LE(granted, kFirstWindow);
    EXPECT_GT(granted, kFirstWindow - 16384);
}

TEST_F(NodeWindowTest, NeverSendsMoreThanGranted) {
    open(1000);
    // All 50000 bytes are offered at once, so only the grants hold the node back: 1000, then
    // 20000, then the remaining 29000, although the last grant would allow 100000. The quiet time
    // in receiveData() shows that nothing follows each portion early.
    m_target.write(std::string(50000, 'd'));
    EXPECT_EQ(receiveData(1000).size(), 1000u);
    send(windowPacket(1, 20000));
    EXPECT_EQ(receiveData(20000).size(), 20000u);
    send(windowPacket(1, 100000));
    EXPECT_EQ(receiveData(29000).size(), 29000u);
}

TEST_F(NodeWindowTest, CloseFromTheTargetReachesTheClient) {
    open(131072);
    m_target.write("bye");
    m_target.closeConnection();
    std::vector<Bytes> others;
    // Waits for the first packet that is not data. "bye" must be complete by the end and that
    // packet must be the only other one: kind 3, a close, for channel 1.
    EXPECT_EQ(receiveData([](const std::string&, const std::vector<Bytes>& rest) { return !rest.empty(); },
                          &others),
              "bye");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0][1], 3);
    EXPECT_EQ(getLE16(others[0].data() + 6), 1);
}

TEST_F(NodeWindowTest, CloseFromTheClientEndsTheTargetConnectionAfterItsData) {
    open(131072);
    sendData("last words");
    // The close follows the data at once, so the node must pass on all ten bytes before it ends
    // the target connection.
    send(closePacket(1));
    EXPECT_EQ(m_target.read(10), "last words");
    EXPECT_TRUE(m_target.sawEnd());
}

// A client's close ends only its own stream: the target still answers it, and the target's end comes
// back as the node's close, after those bytes, so the client can let the channel go at once.
TEST_F(NodeWindowTest, CloseFromTheClientIsAnsweredWithACloseOnceTheTargetHasEnded) {
    struct Row {
        const char* name;
        std::string answer;  // what the target sends after it saw the client's end
    };
    const Row rows[] = {
        {"target answers after the client's close", "answer after the close"},
        {"target ends without a word", ""},
    };
    for (const Row& row : rows) {
        open(131072);
        sendData("request");
        send(closePacket(1));
        EXPECT_EQ(m_target.read(7), "request") << row.name;
        EXPECT_TRUE(m_target.sawEnd()) << row.name;
        m_target.write(row.answer);
        m_target.closeConnection();
        std::vector<Bytes> others;
        EXPECT_EQ(
            receiveData([](const std::string&, const std::vector<Bytes>& rest) { return !rest.empty(); },
                        &others),
            row.answer)
            << row.name;
        ASSERT_EQ(others.size(), 1u) << row.name;
        EXPECT_EQ(others[0], (Bytes{2, 3, others[0][2], others[0][3], others[0][4], others[0][5], 1, 0}))
            << row.name << ": the close of channel 1";
        TearDown();
        m_seq = 0;
        SetUp();
    }
}

TEST_F(NodeWindowTest, WithTheOvergrantFaultTheFirstWindowIsTheMostAWindowHoldsTenTimesOver) {
    m_node->setFault(0, Fault::Overgrant, true);
    send(openPacket(1, 80));
    send(windowPacket(1, 131072));
    ASSERT_TRUE(m_target.accept());
    Bytes reply;
    ASSERT_TRUE(m_probe->nextChannelPacket(reply));
    EXPECT_EQ(reply, (Bytes{2, 2, 0, 0, 0, 0, 1, 0, 1}));
    for (int i = 0; i < 10; ++i) {
        Bytes window;
        ASSERT_TRUE(m_probe->nextChannelPacket(window)) << i;
        EXPECT_EQ(window, (Bytes{2, 5, static_cast<uint8_t>(1 + i), 0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0x7F}))
            << i;
    }
}

}  // namespace
}  // namespace testbed::probe
