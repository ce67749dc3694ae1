#include "jx/net/SizeHeaderFrameReader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "NetTestSupport.h"

namespace {

using jx::core::Binary;
using jx::net::SizeHeaderFrameReader;
using jx::net::test::bytes;

const Binary kHello = bytes({0x09, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'});
const Binary kEmpty = bytes({0x04, 0x00, 0x00, 0x00});
const Binary kOk = bytes({0x06, 0x00, 0x00, 0x00, 'o', 'k'});

Binary joined(std::initializer_list<Binary> frames) {
    Binary out;
    for (const Binary& frame : frames)
        out.append(frame);
    return out;
}

// Feeds the stream in the pieces the cut bits mark (bit i: a cut after byte i + 1) and returns the
// payloads, and what is still buffered at the end as "+n".
std::vector<std::string> readInPieces(const Binary& stream, unsigned cuts, int limit = 1024) {
    SizeHeaderFrameReader reader(limit, 64);
    std::vector<std::string> frames;
    const SizeHeaderFrameReader::FrameHandler collect = [&frames](const uint8_t* payload, int length) {
        frames.emplace_back(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
        return true;
    };
    int from = 0;
    for (int i = 1; i <= stream.length(); ++i) {
        if (i < stream.length() && !(cuts & (1u << (i - 1))))
            continue;
        EXPECT_EQ(reader.feed(stream.data() + from, i - from, collect), SizeHeaderFrameReader::Result::Ok);
        from = i;
    }
    if (reader.buffered() > 0)
        frames.push_back("+" + std::to_string(reader.buffered()));
    return frames;
}

struct SplitRow {
    const char* name;
    Binary stream;
    std::vector<std::string> frames;
};

void PrintTo(const SplitRow& row, std::ostream* os) {
    *os << row.name;
}

class SizeHeaderFrameReaderSplitTest : public ::testing::TestWithParam<SplitRow> {};

// However the stream is cut into reads, the same frames come out and the same bytes wait.
TEST_P(SizeHeaderFrameReaderSplitTest, EverySplitOfTheStreamGivesTheSameFrames) {
    const SplitRow& row = GetParam();
    for (unsigned cuts = 0; cuts < (1u << (row.stream.length() - 1)); ++cuts)
        ASSERT_EQ(readInPieces(row.stream, cuts), row.frames) << "cuts " << cuts;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SizeHeaderFrameReaderSplitTest,
    ::testing::Values(SplitRow{"one_frame", kHello, {"hello"}},
                      SplitRow{"two_frames", joined({kHello, kOk}), {"hello", "ok"}},
                      SplitRow{"empty_frame_between", joined({kOk, kEmpty, kOk}), {"ok", "", "ok"}},
                      SplitRow{"unfinished_tail_waits", joined({kOk, kHello.sub(0, 7)}), {"ok", "+7"}},
                      SplitRow{"size_below_four_blocks_the_rest",
                               joined({kOk, bytes({0x03, 0x00, 0x00, 0x00}), kOk}),
                               {"ok", "+10"}}),
    [](const ::testing::TestParamInfo<SplitRow>& info) { return std::string(info.param.name); });

// A handler that stops drops the frames behind it in the same piece, whether its frame was cut out of
// the piece or completed one waiting in the buffer; the reader is empty afterwards.
TEST(SizeHeaderFrameReaderTest, StoppingDropsTheRestOfThePiece) {
    const Binary stream = joined({kHello, kOk, kOk});
    for (const int firstPiece : {0, 6}) {
        SizeHeaderFrameReader reader(1024, 64);
        std::vector<std::string> frames;
        const SizeHeaderFrameReader::FrameHandler stopAtOnce = [&frames](const uint8_t* payload, int length) {
            frames.emplace_back(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
            return false;
        };
        reader.feed(stream.data(), firstPiece, stopAtOnce);
        reader.feed(stream.data() + firstPiece, stream.length() - firstPiece, stopAtOnce);
        EXPECT_EQ(frames, std::vector<std::string>{"hello"}) << "first piece " << firstPiece;
        EXPECT_EQ(reader.buffered(), 0) << "first piece " << firstPiece;
    }
}

TEST(SizeHeaderFrameReaderTest, MoreThanTheLimitUnreadIsRefusedWhole) {
    SizeHeaderFrameReader reader(16, 16);
    int delivered = 0;
    const SizeHeaderFrameReader::FrameHandler count = [&delivered](const uint8_t*, int) {
        ++delivered;
        return true;
    };
    const Binary stream = joined({bytes({0x40, 0x00, 0x00, 0x00}), Binary(std::string(10, 'x')), kOk});
    EXPECT_EQ(reader.feed(stream.data(), 14, count), SizeHeaderFrameReader::Result::Ok);
    EXPECT_EQ(reader.feed(stream.data() + 14, 6, count), SizeHeaderFrameReader::Result::OverLimit);
    EXPECT_EQ(reader.buffered(), 14);
    EXPECT_EQ(delivered, 0);
}

}  // namespace
