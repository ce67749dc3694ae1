#include "jx/net/SizeHeaderTcpSocketChannel.h"

#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "jx/core/Endian.h"
#include "jx/core/StreamBuffer.h"
#include "jx/net/SizeHeaderCapsulator.h"

namespace {

using jx::core::Binary;
using jx::core::StreamBuffer;
using jx::net::SizeHeaderCapsulator;
using jx::net::SizeHeaderTcpSocketChannel;
using jx::net::Socket;
using jx::net::SocketEventSelector;
using jx::net::test::bytes;
using jx::net::test::runUntil;

const Binary kHelloFrame = bytes({0x09, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'});

// Feeds a byte stream cut at the given points and returns the decoded payloads.
std::vector<std::string> decodeInPieces(const Binary& stream, unsigned cuts) {
    StreamBuffer sb(1024, 64);
    SizeHeaderCapsulator capsulator(&sb);
    std::vector<std::string> frames;
    int from = 0;
    // Bit i - 1 of cuts marks a cut after byte i, and the end of the stream flushes the last
    // piece. With nine bytes and cuts = 8, the pieces are bytes 0 to 3 and bytes 4 to 8.
    for (int i = 1; i <= stream.length(); ++i) {
        if (i < stream.length() && !(cuts & (1u << (i - 1))))
            continue;
        EXPECT_TRUE(sb.write(stream.data() + from, i - from));
        from = i;
        Binary frame;
        // One piece may complete no frame or several, so reading goes on until the capsulator has
        // nothing more to give.
        while (capsulator.read(frame))
            frames.push_back(frame.toStdString());
    }
    return frames;
}

TEST(SizeHeaderCapsulatorTest, EverySplitOfTheStreamGivesTheSameFrame) {
    // Nine bytes have eight inner gaps, so the loop runs through 256 sets of cuts.
    for (unsigned cuts = 0; cuts < (1u << (kHelloFrame.length() - 1)); ++cuts)
        ASSERT_EQ(decodeInPieces(kHelloFrame, cuts), std::vector<std::string>{"hello"}) << "cuts " << cuts;
}

TEST(SizeHeaderCapsulatorTest, WriteAddsTheHeaderOrNothing) {
    StreamBuffer sb(12, 0);
    SizeHeaderCapsulator capsulator(&sb);
    ASSERT_TRUE(capsulator.write(Binary("hello")));
    EXPECT_EQ(Binary(sb.data(), sb.available()), kHelloFrame);
    // The refused write must not leave a header behind: the nine bytes of the first frame are
    // still all there is afterwards.
    EXPECT_FALSE(capsulator.write(Binary("abc")));  // 9 + 7 > 12
    EXPECT_EQ(sb.available(), 9);
}

TEST(SizeHeaderCapsulatorTest, SizeBelowFourIsNeverConsumed) {
    StreamBuffer sb(1024, 0);
    SizeHeaderCapsulator capsulator(&sb);
    // A size of 3 cannot even cover its own header. The read fails and leaves all eight bytes in
    // place, so later reads meet the same header again.
    sb.write(bytes({0x03, 0x00, 0x00, 0x00, 'x', 'y', 'z', 'w'}));
    Binary frame;
    EXPECT_FALSE(capsulator.read(frame));
    EXPECT_EQ(sb.available(), 8);
}

// A framed channel on one end of a loopback connection; the test writes raw bytes at the other end.
class SizeHeaderChannelTest : public ::testing::Test {
  protected:
    // Replaces both ends of the connection, so a test may call it again for other limits or a
    // fresh channel. It does not reset frames or closed.
    void open(int limit, int keep) {
        Socket mine;
        jx::net::test::tcpPair(peer, mine);
        channel = std::make_unique<SizeHeaderTcpSocketChannel>(&mine, &selector, limit, keep);
        channel->onFrame = [this](Binary& payload) { frames.push_back(payload.toStdString()); };
        channel->onClosed = [this] { ++closed; };
    }
    void SetUp() override {
        open(SizeHeaderTcpSocketChannel::CONTROL_LIMIT, SizeHeaderTcpSocketChannel::CONTROL_KEEP);
    }

    // Sends the bytes as one write and lets the channel read them before anything else comes.
    void sendPiece(const Binary& piece) {
        // A failed ASSERT here only leaves this helper; the calling test goes on.
        ASSERT_EQ(peer.send(piece, 0, piece.length()), piece.length());
        // Without these cycles two pieces could wait in the socket together and arrive as one
        // read, and a split row would no longer test a split.
        for (int i = 0; i < 2; ++i)
            selector.runOnce(5);
    }

    // Declared before the channel so that it is destroyed after it; the channel is given a pointer
    // to this selector.
    SocketEventSelector selector{1000};
    Socket peer;
    std::unique_ptr<SizeHeaderTcpSocketChannel> channel;
    std::vector<std::string> frames;
    int closed = 0;
};

struct StreamRow {
    const char* name;
    std::vector<Binary> pieces;  // each arrives in a read of its own
    std::vector<std::string> frames;
};

// Found by GoogleTest through the argument type, so a failing row is shown by its name and not as
// raw bytes.
void PrintTo(const StreamRow& row, std::ostream* os) {
    *os << row.name;
}

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SizeHeaderStreamTest : public SizeHeaderChannelTest, public ::testing::WithParamInterface<StreamRow> {};

TEST_P(SizeHeaderStreamTest, DecodesFramesFromTheStream) {
    for (const Binary& piece : GetParam().pieces)
        sendPiece(piece);
    EXPECT_EQ(frames, GetParam().frames);
    // This holds for the blocked row as well: a size below four stops the decoding but does not
    // close the channel.
    EXPECT_EQ(closed, 0);
}

// 15 bytes: nine for "hello" and six for "ok". A cut at 7 leaves the last two letters of "hello"
// in front of the second frame.
Binary twoFrames() {
    Binary b = kHelloFrame;
    b.append(bytes({0x06, 0x00, 0x00, 0x00, 'o', 'k'}));
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SizeHeaderStreamTest,
    ::testing::Values(
        StreamRow{"whole", {kHelloFrame}, {"hello"}},
        StreamRow{"split_in_header", {kHelloFrame.sub(0, 2), kHelloFrame.sub(2, 7)}, {"hello"}},
        StreamRow{"split_after_header", {kHelloFrame.sub(0, 4), kHelloFrame.sub(4, 5)}, {"hello"}},
        StreamRow{"split_in_payload", {kHelloFrame.sub(0, 6), kHelloFrame.sub(6, 3)}, {"hello"}},
        StreamRow{"byte_by_byte",
                  {kHelloFrame.sub(0, 1), kHelloFrame.sub(1, 1), kHelloFrame.sub(2, 1), kHelloFrame.sub(3, 1),
                   kHelloFrame.sub(4, 1), kHelloFrame.sub(5, 1), kHelloFrame.sub(6, 1), kHelloFrame.sub(7, 1),
                   kHelloFrame.sub(8, 1)},
                  {"hello"}},
        StreamRow{"empty_frame_dropped", {bytes({0x04, 0x00, 0x00, 0x00}), kHelloFrame}, {"hello"}},
        StreamRow{"two_frames_one_read", {twoFrames()}, {"hello", "ok"}},
        // The second frame starts in the read that completes the first.
        StreamRow{"tail_starts_next_frame", {twoFrames().sub(0, 7), twoFrames().sub(7, 8)}, {"hello", "ok"}},
        StreamRow{"header_below_four_blocks_decoding", {bytes({0x02, 0x00, 0x00, 0x00}), kHelloFrame}, {}}),
    [](const ::testing::TestParamInfo<StreamRow>& info) { return std::string(info.param.name); });

// A frame callback that ends the channel stops the delivery: the frames behind it in the same read
// are dropped, whether the first one was cut out of the read or completed a buffered frame.
TEST_F(SizeHeaderChannelTest, FramesBehindAClosingCallbackAreDropped) {
    const Binary stream = twoFrames();
    for (const bool split : {false, true}) {
        for (const bool abortive : {false, true}) {
            // The callback of the round before has ended its channel, so each round needs a new
            // connection.
            open(SizeHeaderTcpSocketChannel::CONTROL_LIMIT, SizeHeaderTcpSocketChannel::CONTROL_KEEP);
            frames.clear();
            channel->onFrame = [&](Binary& payload) {
                frames.push_back(payload.toStdString());
                if (abortive)
                    channel->disconnect();
                else
                    channel->close();
            };
            // Six bytes are the header and "he". The second piece then holds "llo" and the whole
            // "ok" frame, so the first frame is completed from the buffer.
            if (split)
                sendPiece(stream.sub(0, 6));
            sendPiece(split ? stream.sub(6, stream.length() - 6) : stream);
            EXPECT_EQ(frames, std::vector<std::string>{"hello"})
                << "split " << split << " abortive " << abortive;
        }
    }
}

// The answers to the frames of one read are sent together at the end of that read: each frame's handler
// finds the answers before it still queued, and the delivery leaves nothing queued behind it. Answers
// from outside a delivery (a tunnel packet from another connection) leave by the end of the cycle.
TEST_F(SizeHeaderChannelTest, AnswersToTheFramesOfOneReadLeaveTogether) {
    std::vector<int> queuedOnEntry;
    channel->onFrame = [this, &queuedOnEntry](Binary& payload) {
        queuedOnEntry.push_back(channel->sendQueued());
        channel->sendFrame(payload);
    };
    ASSERT_EQ(peer.send(twoFrames(), 0, twoFrames().length()), twoFrames().length());
    ASSERT_TRUE(runUntil(selector, [&] { return queuedOnEntry.size() == 2; }));
    EXPECT_EQ(queuedOnEntry, (std::vector<int>{0, kHelloFrame.length()}));
    EXPECT_EQ(channel->sendQueued(), 0);
    ASSERT_TRUE(channel->sendFrame(Binary("hello")));
    selector.runOnce(0);
    EXPECT_EQ(channel->sendQueued(), 0);
    Binary expected = twoFrames();
    expected.append(kHelloFrame);
    Binary got;
    while (got.length() < expected.length() && jx::net::test::readSome(peer, got) > 0) {
    }
    EXPECT_EQ(got, expected);
}

// A plain channel whose writes wait for the end of the cycle, as a forwarded connection's do.
class CycleEndChannel : public jx::net::TcpSocketChannel {
  public:
    CycleEndChannel(Socket* s, SocketEventSelector* sel) : TcpSocketChannel(s, sel) {
        setFlushAtCycleEnd(true);
    }
};

// What a frame's handler writes to another such channel is sent within the same read, and what that send
// triggers on the framed channel (a window grant for the bytes just delivered) leaves with the read's
// answers: nothing waits for a later cycle.
TEST_F(SizeHeaderChannelTest, WritesToOtherChannelsDuringAReadLeaveWithItsAnswers) {
    Socket otherPeer;
    Socket otherMine;
    jx::net::test::tcpPair(otherPeer, otherMine);
    CycleEndChannel other(&otherMine, &selector);
    int reported = 0;
    other.onSent = [&](int bytes) {
        reported += bytes;
        channel->sendFrame(Binary("ok"));
    };
    channel->onFrame = [&](Binary& payload) { other.write(payload); };
    ASSERT_EQ(peer.send(twoFrames(), 0, twoFrames().length()), twoFrames().length());
    ASSERT_TRUE(runUntil(selector, [&] { return reported == 7; }));
    EXPECT_EQ(other.sendQueued(), 0);
    EXPECT_EQ(channel->sendQueued(), 0);
    Binary delivered;
    while (delivered.length() < 7 && jx::net::test::readSome(otherPeer, delivered) > 0) {
    }
    EXPECT_EQ(delivered.toStdString(), "hellook");
    Binary answers;
    while (answers.length() < 6 && jx::net::test::readSome(peer, answers) > 0) {
    }
    EXPECT_EQ(answers, bytes({0x06, 0x00, 0x00, 0x00, 'o', 'k'}));
}

TEST_F(SizeHeaderChannelTest, SendFrameWritesHeaderAndPayload) {
    ASSERT_TRUE(channel->sendFrame(Binary("hello")));
    // An empty payload is sent as a bare header of size 4, which makes 9 + 4 = 13 bytes. On the
    // receiving side such a frame is dropped.
    ASSERT_TRUE(channel->sendFrame(Binary()));
    ASSERT_TRUE(runUntil(selector, [&] { return channel->sendQueued() == 0; }));
    Binary got;
    while (got.length() < 13 && jx::net::test::readSome(peer, got) > 0) {
    }
    Binary expected = kHelloFrame;
    expected.append(bytes({0x04, 0x00, 0x00, 0x00}));
    EXPECT_EQ(got, expected);
}

TEST_F(SizeHeaderChannelTest, LargeFramesArriveWhole) {
    Binary payload;
    payload.resize(3 << 20);
    for (int i = 0; i < payload.length(); ++i)
        payload.data()[i] = static_cast<uint8_t>(i);
    Binary frame;
    jx::core::appendLE32(frame, static_cast<uint32_t>(payload.length() + 4));
    frame.append(payload);
    // The small frame behind the 3 MiB one shows that decoding is still in step after the large
    // payload.
    frame.append(kHelloFrame);
    jx::net::test::pumpSend(peer, selector, frame, [] { return false; });
    ASSERT_TRUE(runUntil(selector, [&] { return frames.size() == 2; }));
    EXPECT_EQ(frames[0], payload.toStdString());
    EXPECT_EQ(frames[1], "hello");
}

TEST_F(SizeHeaderChannelTest, MoreThanTheLimitUnreadDisconnects) {
    // A header announcing 20 MiB, then data: once more than 10 MiB wait unread the channel gives up.
    Binary stream;
    jx::core::appendLE32(stream, 20u << 20);
    // The 11 MiB include the header: more than the limit, yet far less than the announced 20 MiB,
    // so the frame can never complete.
    stream.resize(11 << 20, 0x55);
    const int sent = jx::net::test::pumpSend(peer, selector, stream, [&] { return closed > 0; });
    ASSERT_TRUE(runUntil(selector, [&] { return closed > 0; }));
    EXPECT_GT(sent, SizeHeaderTcpSocketChannel::CONTROL_LIMIT - 65536);
    // Giving up is reported once, and no part of the unfinished frame is delivered.
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(frames.empty());
    EXPECT_FALSE(channel->isValid());
}

TEST_F(SizeHeaderChannelTest, StuckHeaderFillsTheBufferUntilItsLimit) {
    open(64, 64);
    sendPiece(bytes({0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(closed, 0);
    Binary filler;
    // 4 + 61 = 65 bytes, one more than the limit of 64. The size of 1 is never consumed, so
    // nothing makes room and the channel closes.
    filler.resize(61, 'x');
    sendPiece(filler);
    ASSERT_TRUE(runUntil(selector, [&] { return closed == 1; }));
    EXPECT_TRUE(frames.empty());
}

}  // namespace
