#include <gtest/gtest.h>

#include "tunnel_launcher/encrypt/Encryptor.h"
#include "tunnel_launcher/encrypt/Tea.h"

using jx::core::Binary;
using jx::core::String;

namespace {

// Sixteen bytes, the length the cipher demands; 15 and 17 are refused below.
const Binary kKey("0123456789abcdef");

Binary bytesOf(int n) {
    Binary b;
    for (int i = 0; i < n; ++i)
        b.append(static_cast<uint8_t>(i * 37 + 1));
    return b;
}

Binary tea(const Binary& plain, const Binary& key) {
    Binary out;
    EXPECT_TRUE(tunnel::teaEncrypt(out, plain, key));
    return out;
}

TEST(TeaCipher, EnciphersKnownBlock) {
    // "abc" padded with five '-', 16 rounds, then the pad count.
    EXPECT_EQ(Binary::fromHex("37BEB341A79BCD5405"), tea(Binary("abc"), kKey));
}

TEST(TeaCipher, LengthsAndPadCountFollowThePlainLength) {
    for (int n = 1; n <= 17; ++n) {
        const Binary plain = bytesOf(n);
        const Binary cipher = tea(plain, kKey);
        // For example, n = 3 gives 8 + 1 = 9 bytes, n = 8 also gives 9, and n = 9 gives 17.
        ASSERT_EQ((n + 7) / 8 * 8 + 1, cipher.length()) << n;
        // The outer remainder turns 8 into 0 for full blocks: n = 3 has pad count 5, n = 8 has 0.
        EXPECT_EQ((8 - n % 8) % 8, cipher[cipher.length() - 1]) << n;
        Binary back;
        ASSERT_TRUE(tunnel::teaDecrypt(back, cipher, kKey)) << n;
        EXPECT_EQ(plain, back) << n;
    }
}

TEST(TeaCipher, EmptyInEmptyOut) {
    // The old content shows that the output is cleared even when there is nothing to process.
    Binary out("stale");
    EXPECT_TRUE(tunnel::teaEncrypt(out, Binary(), kKey));
    EXPECT_TRUE(out.isEmpty());
    out = Binary("stale");
    EXPECT_TRUE(tunnel::teaDecrypt(out, Binary(), kKey));
    EXPECT_TRUE(out.isEmpty());
}

TEST(TeaCipher, RejectsBadInput) {
    const Binary good = tea(Binary("hello world"), kKey);  // 17 bytes, pad count 5
    Binary negativePad(good);
    // 0xFF is -1 when the count byte is read as signed.
    negativePad[negativePad.length() - 1] = 0xFF;
    // Keeps the single 8-byte block and claims 9 bytes of padding, more than there is data.
    Binary padTooLong = tea(Binary("abc"), kKey).sub(0, 8);
    padTooLong.append(static_cast<uint8_t>(9));
    // Counts no sender writes, on data long enough to hold them: a wrong key or garbled input.
    auto withPad = [](const Binary& cipher, uint8_t pad) {
        Binary out = cipher.sub(0, cipher.length() - 1);
        out.append(pad);
        return out;
    };
    // 200 bytes fill 25 blocks, so a count of 127 fits within the data and must be refused for
    // exceeding 7.
    const Binary longer = tea(bytesOf(200), kKey);
    struct Row {
        const char* name;
        Binary cipher;
        Binary key;
    } rows[] = {
        {"short key", good, Binary("0123456789abcde")},
        {"long key", good, Binary("0123456789abcdef0")},
        {"eight bytes without pad count", good.sub(0, 8), kKey},
        {"pad count -1", negativePad, kKey},
        {"pad count beyond data", padTooLong, kKey},
        {"pad count 8", withPad(good, 8), kKey},
        {"pad count 127", withPad(longer, 127), kKey},
    };
    for (const Row& row : rows) {
        Binary out("stale");
        EXPECT_FALSE(tunnel::teaDecrypt(out, row.cipher, row.key)) << row.name;
        EXPECT_TRUE(out.isEmpty()) << row.name;
    }
    Binary out("stale");
    EXPECT_FALSE(tunnel::teaEncrypt(out, Binary("abc"), Binary("short")));
    EXPECT_TRUE(out.isEmpty());
}

TEST(TeaCipher, DerivesKeyFromTheMiddleOfTheMd5Digest) {
    // md5("secret") = 5ebe2294ecd0e0f08eab7690d2a6ee69
    EXPECT_EQ(Binary("ecd0e0f08eab7690"), tunnel::deriveKey(String("secret")));
}

TEST(Encryptor, AppliesTeaItemsInOrderAndInvertsThemInReverse) {
    const Binary plain("{\"x\":1}");
    const String password("pw");
    // The password is appended to the item's argument before the key is derived, so a with pw
    // gives "apw".
    const Binary viaA = tea(plain, tunnel::deriveKey(String("apw")));
    const Binary viaAB = tea(viaA, tunnel::deriveKey(String("bpw")));

    // Capitals, blanks, a tab and a line break around the items must not change the steps.
    const tunnel::Encryptor chain(String(" TEA(a) ;\ttea(b)\n"));
    EXPECT_TRUE(chain.hasSteps());
    EXPECT_EQ(viaAB, chain.encrypt(plain, password));
    EXPECT_EQ(plain, chain.decrypt(viaAB, password));
    // The text is 17 bytes, a valid length, but its last byte 't' (116) is no possible pad count,
    // so the first step undone fails and the result is empty.
    EXPECT_TRUE(chain.decrypt(Binary("not a cipher text"), password).isEmpty());
}

TEST(Encryptor, ReadsTheCipherChainSyntax) {
    const Binary plain("payload");
    const String password("pw");
    struct Row {
        const char* chain;
        Binary expected;
    } rows[] = {
        {"", plain},
        {"des(k)", plain},
        {"des(k);rc4", plain},
        {"tea", tea(plain, tunnel::deriveKey(password))},
        {"des(x);tea(k)junk", tea(plain, tunnel::deriveKey(String("kpw")))},
    };
    for (const Row& row : rows) {
        const tunnel::Encryptor encryptor{String(row.chain)};
        EXPECT_EQ(row.expected, encryptor.encrypt(plain, password)) << row.chain;
        EXPECT_EQ(plain, encryptor.decrypt(row.expected, password)) << row.chain;
    }
}

}  // namespace
