#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include "DeathTestSupport.h"
#include "jx/core/GUID.h"
#include "jx/core/Random.h"
#include "jx/core/Sequence.h"
#include "jx/core/Thread.h"

using jx::core::GUID;
using jx::core::Random;

namespace {

// The generator's step in plain 64-bit arithmetic.
int64_t reference(int64_t state) {
    // With a state below the modulus the product stays near 1.04e14 at most, far inside 64 bits,
    // so this form cannot overflow.
    return (48271 * state + 17517) % 2147483647;
}

TEST(RandomTest, StepMatchesPlainArithmeticFromEdgeSeeds) {
    EXPECT_EQ(Random(1).next(), 65788);
    // 44487 is the last seed whose first step stays below the modulus (2147449494); 44488 gives
    // 2147497765 and wraps to 14118. The others are the ends of the range and negative values.
    const int32_t seeds[] = {0, 1, 44487, 44488, 2147483646, -1, -2147483647, 123456789};
    for (int32_t seed : seeds) {
        Random random(seed);
        // Negative seeds are shifted up by the modulus, so -1 becomes 2147483646 and -2147483647
        // becomes 0.
        int64_t expected = seed < 0 ? seed + 2147483647LL : seed;
        for (int i = 0; i < 1000; ++i) {
            expected = reference(expected);
            ASSERT_EQ(random.next(), expected) << "seed " << seed << " step " << i;
        }
    }
}

TEST(RandomTest, DegenerateArgumentsDoNotAdvance) {
    // An empty range returns its lower bound, even when the bounds are reversed, and uses up no
    // draw, so the state is still the seed at the end.
    Random random(1);
    EXPECT_EQ(random.next(0), 0);
    EXPECT_EQ(random.next(-5), 0);
    EXPECT_EQ(random.range(5, 5), 5);
    EXPECT_EQ(random.range(9, 3), 9);
    EXPECT_EQ(random.next64(0), 0);
    EXPECT_EQ(random.range64(7, 7), 7);
    EXPECT_EQ(random.state(), 1);
}

TEST(RandomTest, DerivedDrawsFollowTheState) {
    // Both start alike and must stay in step: b makes as many raw draws as a uses inside each
    // derived call. A wrong count in one line would upset the lines after it.
    Random a(42), b(42);
    EXPECT_EQ(a.next(1000), b.next() % 1000);
    EXPECT_EQ(a.range(-10, 10), -10 + b.next() % 20);
    // A 64-bit value takes two draws, the first as the high part. They are stored in order because
    // two calls within one expression have no fixed order.
    const int64_t s1 = b.next(), s2 = b.next();
    EXPECT_EQ(a.next64(), s1 * 4294967296LL + s2);
    const int64_t t1 = b.next(), t2 = b.next();
    EXPECT_EQ(a.range64(100, 1000), 100 + (t1 * 4294967296LL + t2) % 900);
    EXPECT_DOUBLE_EQ(a.nextDouble(), b.next() / 2147483647.0);
}

TEST(RandomTest, RangesStayInBounds) {
    Random random(7);
    for (int i = 0; i < 1000; ++i) {
        const int32_t r = random.range(-3, 4);
        ASSERT_GE(r, -3);
        ASSERT_LT(r, 4);
        const int64_t r64 = random.range64(-5000000000LL, 5000000000LL);
        ASSERT_GE(r64, -5000000000LL);
        ASSERT_LT(r64, 5000000000LL);
        const double d = random.nextDouble();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
}

// The first draws of a default-constructed generator.
std::vector<int32_t> draws(Random random) {
    std::vector<int32_t> out;
    for (int i = 0; i < 4; ++i)
        out.push_back(random.next());
    return out;
}

// Generators made where the C library's generator stands alike (a thread the library did not start,
// seeded alike or not at all, or a process just forked) draw different sequences: channel ids and the
// back-off's jitter would otherwise repeat across runs and devices.
TEST(RandomTest, DefaultGeneratorsDoNotFollowTheCLibraryGenerator) {
    std::srand(1);
    const std::vector<int32_t> first = draws(Random());
    std::srand(1);
    EXPECT_NE(first, draws(Random()));
}

TEST(RandomTest, AForkedProcessDrawsItsOwnSequence) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::vector<int32_t> mine = draws(Random());
        const bool written = ::write(pipeFds[1], mine.data(), mine.size() * sizeof(int32_t)) ==
                             static_cast<ssize_t>(mine.size() * sizeof(int32_t));
        _exit(written ? 0 : 1);
    }
    const std::vector<int32_t> mine = draws(Random());
    std::vector<int32_t> theirs(mine.size());
    const ssize_t n = ::read(pipeFds[0], theirs.data(), theirs.size() * sizeof(int32_t));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_EQ(n, static_cast<ssize_t>(theirs.size() * sizeof(int32_t)));
    EXPECT_NE(mine, theirs);
}

// A thread the library starts leaves the host's C library generator where the host put it.
TEST(RandomTest, StartingAThreadDoesNotReseedTheCLibraryGenerator) {
    std::srand(7);
    const int expected = std::rand();
    std::srand(7);
    jx::core::Thread thread;
    ASSERT_TRUE(thread.run([] {}));
    thread.join(-1);
    EXPECT_EQ(expected, std::rand());
}

TEST(GuidTest, TextFormsAndFixedBits) {
    std::set<std::string> seen;
    // The thirteenth hex digit is fixed at 0 and the seventeenth is limited to 8, 9, a or b; the
    // other 30 are free.
    const std::regex compact("[0-9a-f]{12}0[0-9a-f]{3}[89ab][0-9a-f]{15}");
    for (int i = 0; i < 200; ++i) {
        const GUID guid;
        const std::string c = guid.toCompactText().utf8();
        ASSERT_TRUE(std::regex_match(c, compact)) << c;
        const std::string dashed = c.substr(0, 8) + "-" + c.substr(8, 4) + "-" + c.substr(12, 4) + "-" +
                                   c.substr(16, 4) + "-" + c.substr(20);
        ASSERT_EQ(guid.toText().utf8(), dashed);
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Two processes that seed the C library generator alike (started in the same second) must not make the
// same identifiers.
TEST(GuidTest, DoesNotFollowTheCLibraryGenerator) {
    // Resetting the same seed before both objects would make them equal if their bytes came from
    // rand().
    std::srand(1);
    const GUID first;
    std::srand(1);
    const GUID second;
    EXPECT_NE(first.toCompactText(), second.toCompactText());
}

TEST(SequenceTest, StartsAtOneAndCountsUp) {
    jx::test::useThreadsafeDeathTests();
    // A fresh process, so no other test has drawn a number yet.
    EXPECT_EXIT(
        {
            const int first = jx::core::nextSequence();
            const int second = jx::core::nextSequence();
            _exit(first == 1 && second == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const int a = jx::core::nextSequence();
    EXPECT_EQ(jx::core::nextSequence(), a + 1);
}

TEST(SequenceTest, WrapsToOneAfterTheLargestInt) {
    // Changes the counter for the whole process; later draws continue from 2. The wrap skips 0 and
    // the negative numbers.
    jx::core::setNextSequenceForTest(2147483647);
    EXPECT_EQ(jx::core::nextSequence(), 2147483647);
    EXPECT_EQ(jx::core::nextSequence(), 1);
}

}  // namespace
