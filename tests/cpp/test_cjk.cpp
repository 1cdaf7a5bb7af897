#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cjk/cjk.h"
#include "harness.h"
#include "test_pretok_oracle.h"

using vantrel::ByteSpan;

namespace {

// The pieces in runs whose length goes round from 1 to 64, so that the
// scanner resumes everywhere: mid-block, inside a segment, after a gap.
std::vector<ByteSpan> split_on_one_path(std::string_view text) {
    std::vector<ByteSpan> spans;
    size_t ends[64], max = 0;
    for (size_t start = 0; start < text.size();) {
        max = max % 64 + 1;
        const size_t n = vantrel::next_cjk_piece_ends(text, start, ends, max);
        CHECK(n == max || ends[n - 1] == text.size());
        for (size_t k = 0; k < n; ++k) {
            CHECK(ends[k] > start);
            spans.push_back({start, ends[k]});
            start = ends[k];
        }
    }
    return spans;
}

std::vector<ByteSpan> split(std::string_view text) {
    return pretok_oracle::on_every_block_path(split_on_one_path, text);
}

// Texts of a few hundred bytes where segments of every kind meet: ASCII
// words and punctuation, digit groups (ASCII and others), CJK and kana runs
// with the punctuation, marks and unassigned code points inside their
// ranges, white space before each, controls; the 64-byte blocks' edges fall
// everywhere among them.
std::string random_mixed_text(std::mt19937_64& rng) {
    static const char* const atoms[] = {
        "a", "the", "Word", "x", " ", " ", "  ", "   ", "\t", "\n", "\r\n", " \n", "\n\n", ".", ",", "'s",
        "(", "->", "\"", "...", "0", "7", "42", "2024", "123456", "\xEF\xBC\x91", "\xD9\xA3", "\xC2\xB2",
        "\xE4\xB8\xAD\xE6\x96\x87", "\xE6\x97\xA5", "\xE3\x81\xAE", "\xE3\x83\xBC", "\xE3\x83\xBB",
        "\xE3\x82\x9B", "\xE3\x82\xA0", "\xE3\x82\x99", "\xE3\x81\x80", "\xE3\x82\x97", "\xE3\x80\x82",
        "\xE3\x80\x80", "\xE9\xBE\xA6", "\xE3\x90\x80", "\xEA\xB0\x80", "\xC3\xA9", "\xD0\x96",
        "\xCC\x81", "\xE2\x80\x94", "\xE2\x80\x8B", "\xC2\xA0", "\x01", "\x7F", "\xF0\x9F\x98\x80"};
    std::string s;
    for (size_t k = 0, n = 1 + rng() % 200; k < n; ++k) s += atoms[rng() % std::size(atoms)];
    return s;
}

// The three stage patterns as the model file stores them (CR and LF raw).
const std::string kStage1 = "\\p{N}{1,3}";
const std::string kStage2 = "[一-龥぀-ゟ゠-ヿ]+";
const std::string kStage3 =
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| "
    "?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+";

}  // namespace

TEST(cjk_pieces_of_examples) {
    struct Row {
        std::string text;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"abc123456def", {"abc", "123", "456", "def"}},
        {"日本語のテキスト", {"日本語のテキスト"}},
        {"中文abc", {"中文", "abc"}},
        {"hello,world", {"hello", ",world"}},
        {"a, b", {"a", ",", " b"}},
        {" ...", {" ..."}},
        {"x.\n\ny", {"x", ".\n\n", "y"}},
        {"  x", {" ", " x"}},
        {"x  ", {"x", "  "}},
        {"한국어", {"한국어"}},
        {"1 2", {"1", " ", "2"}},
        {",abc\xC3\xA9", {",abc", "\xC3\xA9"}},
        // Characters that no alternative takes stay together as one gap; one
        // of them before a letter is its prefix.
        {"\x01\x01" "a", {"\x01", "\x01" "a"}},
        {"\x01\x01!", {"\x01\x01", "!"}},
        // Digits and CJK characters found after runs of ASCII bytes that the
        // first two stages step over eight at a time, and at their very end.
        {"abcdefghijklmnop7", {"abcdefghijklmnop", "7"}},
        {"abcdefgh:/09xyz", {"abcdefgh", ":/", "09", "xyz"}},
        {"abcdefghijk\xEF\xBC\x91\xEF\xBC\x92", {"abcdefghijk", "\xEF\xBC\x91\xEF\xBC\x92"}},
        {"abcdefghijk\xD9\xA3x", {"abcdefghijk", "\xD9\xA3", "x"}},
        {"the quick brown fox\xE6\x97\xA5\xE6\x9C\xAC", {"the", " quick", " brown", " fox", "\xE6\x97\xA5\xE6\x9C\xAC"}},
        // In text of the alphabets (a letter of two bytes in the first 64
        // bytes of a run) the blocks classify its letters and punctuation:
        // the first alternative's letters stay ASCII, punctuation of two
        // bytes starts no word, numbers and white space of two bytes end
        // what a block knows.
        {"\xD1\x81\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE (abc\xD0\xB6 (\xD0\xB6 \xC2\xAB\xD0\xB4\xC2\xBB, \xC3\xA9t\xC3\xA9",
         {"\xD1\x81\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE", " (", "abc\xD0\xB6", " (", "\xD0\xB6", " \xC2\xAB",
          "\xD0\xB4", "\xC2\xBB,", " \xC3\xA9t\xC3\xA9"}},
        {"\xD0\xB6\xC2\xB2\xD0\xB6 x\xC2\xA0\xD0\xB6  7 \xCC\x81\xD0\xB6 \xE2\x80\x94\xD0\xB6,abc\xD0\xB6(\xD0\xB6\xC2\xAB\xD0\xB6(\xCC\x81",
         {"\xD0\xB6", "\xC2\xB2", "\xD0\xB6", " x", "\xC2\xA0\xD0\xB6", "  ", "7", " \xCC\x81\xD0\xB6", " \xE2\x80\x94",
          "\xD0\xB6", ",abc", "\xD0\xB6", "(", "\xD0\xB6", "\xC2\xAB", "\xD0\xB6", "(", "\xCC\x81"}},
    };
    for (const Row& r : rows) {
        const std::vector<ByteSpan> got = split(r.text);
        std::vector<std::string> texts;
        for (const ByteSpan s : got) texts.emplace_back(r.text.substr(s.start, s.end - s.start));
        if (texts != r.want) harness::fail(__FILE__, __LINE__, "«" + pretok_oracle::show(r.text, got) + "»");
    }
    CHECK(split("").empty());
}

TEST(cjk_matches_regex_oracle) {
    using pretok_oracle::Pattern;
    CHECK_EQ(kStage2.size(), size_t(24));
    CHECK_EQ(kStage3.size(), size_t(126));
    const Pattern s1(kStage1), s2(kStage2), s3(kStage3);
    pretok_oracle::differential("cjk", {&s1, &s2, &s3}, split, pretok_oracle::string_count(20000));
    std::mt19937_64 rng(0xc0ffee);
    size_t differ = 0;
    for (size_t k = 0, count = pretok_oracle::string_count(20000) / 2; k < count; ++k) {
        const std::string text = random_mixed_text(rng);
        const std::vector<ByteSpan> want = pretok_oracle::split_all({&s1, &s2, &s3}, text), got = split(text);
        if (pretok_oracle::same(want, got) || ++differ > 3) continue;
        harness::fail(__FILE__, __LINE__, "oracle «" + pretok_oracle::show(text, want) + "» scanner «" +
                                              pretok_oracle::show(text, got) + "»");
    }
    CHECK_EQ(differ, size_t(0));
}
