// The node's own packet, frame and dictionary code against literal bytes of the protocol tables.
#include <gtest/gtest.h>

#include "node/Cipher.h"
#include "node/Wire.h"

namespace testbed {
namespace {

// Each int is cut to its low 8 bits, so values outside 0..255 would be shortened without an error.
Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Joins the parts in the order given, so that one expected value can mix numeric head bytes with
// readable text.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The packets are built while the table is being filled, so all builders have run before the first
// comparison.
struct PacketRow {
    const char* name;
    Bytes built;
    Bytes expected;
};

TEST(WireTest, PacketsMatchTheTables) {
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    // dataPacket leaves the four sequence bytes at offset 2 zero, and stampSeq fills them in
    // afterwards: 7 becomes 7, 0, 0, 0 in the row below.
    Bytes data = dataPacket(0x1234, hello, 5);
    stampSeq(data.data(), 7);
    // Channel packets are kind, type, a 4-byte sequence number, a 2-byte channel and then the
    // body; acknowledgements stop after a 4-byte number. Numbers are little-endian: port 8080 is
    // 0x1F90 and goes out as 0x90, 0x1F, and window 131072 is 0x00020000, so 0, 0, 2, 0. Data
    // packets put a 2-byte payload length before the payload.
    const PacketRow rows[] = {
        {"ack before anything arrived", ackPacket(0xFFFFFFFF), bytes({1, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"ack 258", ackPacket(258), bytes({1, 1, 2, 1, 0, 0})},
        {"open", openPacket(0x0102, 8080), bytes({2, 1, 0, 0, 0, 0, 2, 1, 0x90, 0x1F})},
        {"open reply connected", openReplyPacket(5, true), bytes({2, 2, 0, 0, 0, 0, 5, 0, 1})},
        {"open reply refused", openReplyPacket(5, false), bytes({2, 2, 0, 0, 0, 0, 5, 0, 0})},
        {"close", closePacket(65535), bytes({2, 3, 0, 0, 0, 0, 0xFF, 0xFF})},
        {"data hello, 15 bytes", data, cat({bytes({2, 4, 7, 0, 0, 0, 0x34, 0x12, 5, 0}), text("hello")})},
        {"window 131072", windowPacket(9, 131072), bytes({2, 5, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0})},
        {"negative window", windowPacket(9, -1), bytes({2, 5, 0, 0, 0, 0, 9, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
        // UDP channels: the same layout with kind 3.
        {"udp open", openPacket(0x0102, 53, packet::kUdpKind), bytes({3, 1, 0, 0, 0, 0, 2, 1, 53, 0})},
        {"udp open reply", openReplyPacket(5, true, packet::kUdpKind), bytes({3, 2, 0, 0, 0, 0, 5, 0, 1})},
        {"udp close", closePacket(7, packet::kUdpKind), bytes({3, 3, 0, 0, 0, 0, 7, 0})},
        {"udp data", dataPacket(7, hello, 2, packet::kUdpKind),
         bytes({3, 4, 0, 0, 0, 0, 7, 0, 2, 0, 'h', 'e'})},
        {"udp window", windowPacket(7, 16384, packet::kUdpKind),
         bytes({3, 5, 0, 0, 0, 0, 7, 0, 0, 0x40, 0, 0})},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.built, row.expected) << row.name;
}

TEST(WireTest, DataFrameHeadFilledInPlace) {
    // A 3-byte payload of UDP channel 0x0201: everything but the sequence number, which stays as it was.
    Bytes frame(kDataFrameHead + 3, 0xEE);
    // The 0xEE filling shows which bytes are written. The head takes 16 bytes, so the leading
    // length is 16 + 3 = 19; channel 0x0201 becomes 1, 2 and the payload length 3, 0. The sequence
    // bytes and the payload must still read 0xEE.
    putDataFrameHead(frame.data(), packet::kUdpKind, 0x0201, 3);
    EXPECT_EQ(frame, bytes({19, 0, 0, 0, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 3, 0, 0xEE, 0xEE, 0xEE}));
}

TEST(WireTest, ParsesAcknowledgementsAndChannelPackets) {
    Packet p;
    // An acknowledgement has no channel or body; the number it confirms comes back in seq.
    Bytes ack = bytes({1, 1, 4, 0, 0, 0});
    ASSERT_TRUE(parsePacket(ack.data(), ack.size(), p));
    EXPECT_EQ(p.kind, 1);
    EXPECT_EQ(p.seq, 4u);

    // Of these 12 bytes the first 8 are the head, which leaves a body of 4; 0, 0x40, 0, 0 read
    // little-endian is 0x4000, or 16384.
    Bytes window = bytes({2, 5, 1, 0, 0, 0, 0x22, 0x11, 0, 0x40, 0, 0});
    ASSERT_TRUE(parsePacket(window.data(), window.size(), p));
    EXPECT_EQ(p.type, 5);
    EXPECT_EQ(p.seq, 1u);
    EXPECT_EQ(p.channel, 0x1122);
    EXPECT_EQ(p.bodyLength, 4u);
    EXPECT_EQ(getLE32(p.body), 16384u);

    // Seven bytes are one short of the 8-byte head of a channel packet, so parsing has to stop
    // before it reads the second channel byte.
    Bytes tooShort = bytes({2, 4, 0, 0, 0, 0, 1});
    EXPECT_FALSE(parsePacket(tooShort.data(), tooShort.size(), p));
}

TEST(WireTest, DictionaryAndFrameBytes) {
    // "@" sorts before "method"; each entry is key, 00, length(4, LE), value.
    Bytes expected = cat({bytes({1, 1}), text("@"), bytes({0, 4, 0, 0, 0}), text("call"), text("method"),
                          bytes({0, 9, 0, 0, 0}), text("zero_make")});
    // The old value is read in full before the assignment replaces it. The body is 2 + 10 + 20 =
    // 32 bytes and the length counts its own 4 bytes too, so the first byte is 36. One byte is
    // enough here only because the total stays below 256.
    expected = cat({bytes({static_cast<int>(expected.size() + 4), 0, 0, 0}), expected});
    // The entries are passed in reverse order to show that the output order comes from the keys
    // and not from the caller.
    EXPECT_EQ(dictFrame({{"method", "zero_make"}, {"@", "call"}}), expected);

    // The length is 4 + 2 + 6 = 12. The bytes after it are 1, 2 for a frame carrying a packet,
    // where a dictionary frame has 1, 1.
    EXPECT_EQ(dataFrame(ackPacket(0)), bytes({12, 0, 0, 0, 1, 2, 1, 1, 0, 0, 0, 0}));
}

TEST(WireTest, DictionaryDecoding) {
    struct Row {
        const char* name;
        Bytes body;
        Dict expected;
    };
    // The bodies start directly at the first key, without a frame head. Bad input is not reported
    // separately: decoding stops there and returns the entries completed so far. The length
    // 0xFFFFFFFF has to be compared with what is left without wrapping around.
    const Row rows[] = {
        {"value shorter than announced", cat({text("a"), bytes({0, 5, 0, 0, 0}), text("xy")}), {}},
        {"repeated key keeps the later value",
         cat({text("k"), bytes({0, 1, 0, 0, 0}), text("1"), text("k"), bytes({0, 1, 0, 0, 0}), text("2")}),
         {{"k", "2"}}},
        {"malformed tail keeps earlier entries",
         cat({text("a"), bytes({0, 1, 0, 0, 0}), text("1"), text("b"), bytes({0, 0xFF, 0xFF, 0xFF, 0xFF})}),
         {{"a", "1"}}},
        {"empty value", cat({text("e"), bytes({0, 0, 0, 0, 0})}), {{"e", ""}}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decodeDict(row.body.data(), row.body.size()), row.expected) << row.name;
}

TEST(WireTest, LoginKeyDependsOnEveryPart) {
    const std::string base = loginKey("tok", "ios", "1.0", "z1");
    // md5(sha1(sha256(md5("tokios1.0z1")))), each step as lower-case hex text.
    EXPECT_EQ(base, "17df39eca9231b17b93032ff49f32a54");
    // Each of these four lines changes a single argument, so a part left out of the hash would
    // make exactly its own line fail.
    EXPECT_NE(base, loginKey("tok2", "ios", "1.0", "z1"));
    EXPECT_NE(base, loginKey("tok", "and", "1.0", "z1"));
    EXPECT_NE(base, loginKey("tok", "ios", "1.1", "z1"));
    EXPECT_NE(base, loginKey("tok", "ios", "1.0", "z2"));
    // Plain concatenation: moving a character between parts gives the same key.
    EXPECT_EQ(base, loginKey("toki", "os", "1.0", "z1"));
}

TEST(WireTest, PayloadCipherMatchesKnownBytes) {
    // Tunnel "t-1" under the forward key "secret"; the packet's sequence number salts the key.
    const std::string keyText = PayloadCipher::tunnelKeyText("secret", "t-1");
    EXPECT_EQ(keyText, "86a75fe3abaae328463d0c465d4b7379");
    PayloadCipher cipher(keyText);
    struct Row {
        uint32_t salt;
        Bytes expected;
    };
    // The salt changes the eight encrypted bytes, but the last byte is 3 in both rows: the pad
    // count, 8 - 5, follows the block unencrypted.
    const Row rows[] = {
        {0, bytes({0x16, 0x68, 0x3c, 0x24, 0x0c, 0x69, 0x22, 0xb5, 0x03})},
        {0x01020304, bytes({0xc3, 0xa3, 0x27, 0x69, 0xad, 0xa7, 0x4a, 0x98, 0x03})},
    };
    for (const auto& row : rows) {
        Bytes buffer = text("hello");
        // Encrypting in place needs room for up to 7 pad bytes and the count byte, hence 8 spare
        // bytes. The call returns the length really used, here 8 + 1 = 9, and the buffer is cut to
        // that.
        buffer.resize(5 + 8);
        buffer.resize(cipher.encryptInPlace(buffer.data(), 5, row.salt));
        EXPECT_EQ(buffer, row.expected) << row.salt;
        Bytes plain;
        // Decryption needs the same salt as encryption, and it removes the padding and the count
        // byte from the result.
        ASSERT_TRUE(cipher.decrypt(buffer.data(), buffer.size(), row.salt, plain));
        EXPECT_EQ(plain, text("hello"));
    }
}

TEST(WireTest, PayloadCipherRefusesMalformedInput) {
    PayloadCipher cipher("k");
    Bytes out;
    // A well-formed input is a multiple of 8 bytes plus one count byte from 0 to 7. The fourth row
    // has a valid length of 17, so only its count of 8 can get it refused.
    const Bytes rows[] = {
        bytes({1, 2, 3, 4, 5, 6, 7, 8}),                             // no pad count byte
        bytes({1, 2, 3, 4, 5, 6, 7, 8, 0xFF}),                       // negative pad count
        bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}),                          // pad count beyond the data
        bytes({1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8}),  // a count no sender writes
        bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0}),                    // not whole blocks
    };
    for (const Bytes& row : rows)
        EXPECT_FALSE(cipher.decrypt(row.data(), row.size(), 0, out)) << row.size();
    EXPECT_FALSE(PayloadCipher("").enabled());
}

}  // namespace
}  // namespace testbed
