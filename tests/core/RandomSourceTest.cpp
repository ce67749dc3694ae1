// A random source set in the core is where every Random() seed and GUID comes from, until it is taken
// away again; an explicit seed draws nothing from it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "jx/core/GUID.h"
#include "jx/core/Random.h"
#include "jx/core/RandomSource.h"

namespace {

using jx::core::GUID;
using jx::core::Random;

std::atomic<int> g_draws{0};

// 0x2A in every byte.
void fortyTwos(void* bytes, size_t count) {
    ++g_draws;
    std::memset(bytes, 0x2A, count);
}

class RandomSourceTest : public ::testing::Test {
  protected:
    void SetUp() override { g_draws = 0; }
    void TearDown() override { jx::core::setRandomSource(nullptr); }
};

TEST_F(RandomSourceTest, SeedsAndIdentifiersComeFromTheSourceSet) {
    jx::core::setRandomSource(fortyTwos);

    Random seeded;
    Random expected(static_cast<int32_t>(0x2A2A2A2Au % 2147483647u));
    EXPECT_EQ(seeded.next(), expected.next());
    // Version and variant bits stay the identifier's own.
    EXPECT_EQ(GUID().toCompactText(), "2a2a2a2a2a2a0a2aaa2a2a2a2a2a2a2a");
    EXPECT_EQ(g_draws.load(), 2);

    Random explicitSeed(1);
    EXPECT_EQ(explicitSeed.next(), 65788);
    EXPECT_EQ(g_draws.load(), 2);
}

TEST_F(RandomSourceTest, TakingTheSourceAwayDrawsFromTheKernelAgain) {
    jx::core::setRandomSource(fortyTwos);
    jx::core::setRandomSource(nullptr);

    EXPECT_NE(GUID().toCompactText(), GUID().toCompactText());
    EXPECT_EQ(g_draws.load(), 0);
}

}  // namespace
