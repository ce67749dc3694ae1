#include "client/DataEncryptor.h"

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

TEST(DataEncryptor, SaltVariesTheKey) {
    const DataEncryptor encryptor("secret");
    const Binary plain("the same payload");
    Binary a;
    Binary b;
    ASSERT_TRUE(encryptor.encrypt(a, plain, 1));
    ASSERT_TRUE(encryptor.encrypt(b, plain, 2));
    EXPECT_NE(a, b);
    Binary wrong;
    EXPECT_NO_THROW(encryptor.decrypt(wrong, a, 2));
    EXPECT_NE(wrong, plain);
    Binary right;
    ASSERT_TRUE(encryptor.decrypt(right, a, 1));
    EXPECT_EQ(right, plain);
}

TEST(DataEncryptor, MalformedOrKeylessFails) {
    const DataEncryptor encryptor("secret");
    Binary out("left over");
    EXPECT_FALSE(encryptor.decrypt(out, Binary(std::string(10, 'a')), 1));
    EXPECT_TRUE(out.isEmpty());

    const DataEncryptor keyless("");
    EXPECT_FALSE(keyless.hasKey());
    EXPECT_FALSE(keyless.encrypt(out, Binary("x"), 1));
}

}  // namespace
}  // namespace tunnel
