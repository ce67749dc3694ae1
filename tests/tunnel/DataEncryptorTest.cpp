#include "tunnel_client/client/DataEncryptor.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnel {
namespace {

using jx::core::Binary;

TEST(DataEncryptor, OutputLengthAndPadCount) {
    struct Row {
        int plain;
        int cipher;
        int padCount;  // -1: no pad byte
    };
    // Plain text is filled up to a multiple of 8 and one byte with the pad count follows: 9 bytes
    // become 16 + 1 = 17 with a count of 7. Empty input stays empty and gets no count byte.
    const Row rows[] = {{0, 0, -1}, {1, 9, 7}, {8, 9, 0}, {9, 17, 7}, {16384, 16385, 0}};
    const DataEncryptor encryptor("secret");
    for (const Row& row : rows) {
        Binary out;
        ASSERT_TRUE(encryptor.encrypt(out, Binary(std::string(static_cast<size_t>(row.plain), 'x')), 5));
        ASSERT_EQ(out.length(), row.cipher) << row.plain;
        if (row.padCount >= 0) {
            EXPECT_EQ(out[out.length() - 1], row.padCount) << row.plain;
        }
        Binary back;
        ASSERT_TRUE(encryptor.decrypt(back, out, 5));
        EXPECT_EQ(back.length(), row.plain);
    }
}

// Worked out independently: key bytes "ecd0e0f08eab7690" (characters 8 to 23 of md5("secret")), byte i
// XOR-ed with byte i mod 4 of the salt in little-endian order, then 16-round TEA over "hello" + 3 pad bytes.
TEST(DataEncryptor, KnownBytesPerSalt) {
    struct Row {
        uint32_t salt;
        const char* cipher;
    };
    // Salt 0 leaves the key as it is, and 2 changes only key bytes 0, 4, 8 and 12. The third salt
    // has four different bytes, so a wrong byte order would show.
    const Row rows[] = {{0, "0103C86F97A26ED503"},
                        {2, "DC3A50685C40421903"},
                        {0x04030201u, "6C91E24D0DC409F203"},
                        {0xFFFFFFFFu, "0620A1E99618ED9103"}};
    const DataEncryptor encryptor("secret");
    for (const Row& row : rows) {
        Binary out;
        ASSERT_TRUE(encryptor.encrypt(out, Binary("hello"), row.salt));
        EXPECT_EQ(Binary::toHex(out).utf8(), row.cipher) << row.salt;
    }
}

TEST(DataEncryptor, SaltVariesTheKey) {
    const DataEncryptor encryptor("secret");
    const Binary plain("the same payload");
    Binary a;
    Binary b;
    ASSERT_TRUE(encryptor.encrypt(a, plain, 1));
    ASSERT_TRUE(encryptor.encrypt(b, plain, 2));
    EXPECT_NE(a, b);
    Binary wrong;
    // A wrong salt must not throw. The return value is left unchecked; what counts is that the
    // plain text does not come back.
    EXPECT_NO_THROW(encryptor.decrypt(wrong, a, 2));
    EXPECT_NE(wrong, plain);
    Binary right;
    ASSERT_TRUE(encryptor.decrypt(right, a, 1));
    EXPECT_EQ(right, plain);
}

TEST(DataEncryptor, MalformedOrKeylessFails) {
    const DataEncryptor encryptor("secret");
    Binary out("left over");
    // A valid length is a multiple of 8 plus 1, such as 9 or 17, so 10 is rejected. The output
    // starts filled to show that a failure clears it.
    EXPECT_FALSE(encryptor.decrypt(out, Binary(std::string(10, 'a')), 1));
    EXPECT_TRUE(out.isEmpty());

    const DataEncryptor keyless("");
    EXPECT_FALSE(keyless.hasKey());
    EXPECT_FALSE(keyless.encrypt(out, Binary("x"), 1));
}

}  // namespace
}  // namespace tunnel
