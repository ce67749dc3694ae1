#include "jx/util/PeerText.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using jx::core::String;
using jx::util::kPeerTextLimit;
using jx::util::peerText;

namespace {

struct PeerTextRow {
    const char* name;
    std::u32string text;
    std::string logged;  // UTF-8
};

void PrintTo(const PeerTextRow& row, std::ostream* os) {
    *os << row.name;
}

class PeerTextTest : public ::testing::TestWithParam<PeerTextRow> {};

TEST_P(PeerTextTest, IsEscapedAndCut) {
    const String logged = peerText(String(GetParam().text));
    EXPECT_EQ(logged.utf8(), GetParam().logged);
    EXPECT_LE(logged.count(), kPeerTextLimit);
}

const std::u32string kA253(253, U'a');
const std::string k253(253, 'a');

INSTANTIATE_TEST_SUITE_P(
    Rows, PeerTextTest,
    ::testing::Values(
        PeerTextRow{"plain_text_unchanged", U"t-1 Tunnel not found", "t-1 Tunnel not found"},
        PeerTextRow{"empty", U"", ""},
        PeerTextRow{"letters_beyond_ascii_unchanged", U"\u96a7\u9053 \u00e9", "\u96a7\u9053 \u00e9"},
        PeerTextRow{"cr_lf_escaped", U"a\r\nwarn forged", "a\\x0D\\x0Awarn forged"},
        PeerTextRow{"tab_nul_escape_del_escaped", std::u32string(U"\t\u001b[2J\u007f") + U'\0' + U"x",
                    "\\x09\\x1B[2J\\x7F\\x00x"},
        PeerTextRow{"c1_controls_escaped", U"\u0085\u009b", "\\x85\\x9B"},
        PeerTextRow{"line_separators_escaped", U"a\u2028b\u2029", "a\\u{2028}b\\u{2029}"},
        PeerTextRow{"no_character_escaped", std::u32string{U'a', char32_t(0xD800), char32_t(0x110000)},
                    "a\\u{D800}\\u{110000}"},
        PeerTextRow{"at_the_limit_kept_whole", std::u32string(256, U'a'), std::string(256, 'a')},
        PeerTextRow{"one_past_the_limit_cut", std::u32string(257, U'a'), k253 + "..."},
        PeerTextRow{"escape_never_split_by_the_cut", kA253.substr(0, 250) + U"\r\n",
                    std::string(250, 'a') + "..."},
        PeerTextRow{"escapes_count_toward_the_limit", std::u32string(100, U'\n'),
                    [] {
                        std::string s;
                        for (int i = 0; i < 63; ++i)
                            s += "\\x0A";
                        return s + "...";
                    }()}),
    [](const ::testing::TestParamInfo<PeerTextRow>& info) { return std::string(info.param.name); });

TEST(PeerTextLimitTest, FiveMegabytesBecomeOneBoundedPiece) {
    const String huge(5 << 20, U'x');
    EXPECT_EQ(peerText(huge).utf8(), std::string(253, 'x') + "...");
}

}  // namespace
