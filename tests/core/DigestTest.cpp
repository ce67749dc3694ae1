/*
 * Checks the hex digests against published vectors, and the range forms against digests of the
 * equivalent separate buffers.
 */
#include <gtest/gtest.h>

#include "jx/core/Digest.h"

using jx::core::Binary;

TEST(Digest, KnownVectors) {
    const Binary empty;
    const Binary abc("abc");
    EXPECT_EQ(jx::core::md5Hex(empty).utf8(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(jx::core::md5Hex(abc).utf8(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(jx::core::sha1Hex(abc).utf8(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(jx::core::sha256Hex(abc).utf8(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, RangeFormsClampLikeSubstring) {
    const Binary text("xxabcyy");
    // Offset 2 and length 3 select "abc". Below, a start of -4 becomes 0 with its length kept, 100
    // is cut to the 2 bytes left, and a start past the end digests empty input.
    EXPECT_EQ(jx::core::md5Hex(text, 2, 3), jx::core::md5Hex(Binary("abc")));
    EXPECT_EQ(jx::core::sha1Hex(text, -4, 2), jx::core::sha1Hex(Binary("xx")));
    EXPECT_EQ(jx::core::sha256Hex(text, 5, 100), jx::core::sha256Hex(Binary("yy")));
    EXPECT_EQ(jx::core::md5Hex(text, 50, 3), jx::core::md5Hex(Binary()));
}
