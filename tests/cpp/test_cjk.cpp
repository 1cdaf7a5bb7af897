#include <string>
#include <vector>

#include "cjk/cjk.h"
#include "harness.h"
#include "test_pretok_oracle.h"

using vantrel::ByteSpan;

namespace {

std::vector<ByteSpan> split(std::string_view text) {
    std::vector<ByteSpan> spans{{7, 9}}, scratch{{1, 2}};  // stale content must not leak
    vantrel::split_cjk(text, spans, scratch);
    return spans;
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
    pretok_oracle::differential("split_cjk", {&s1, &s2, &s3}, split, pretok_oracle::string_count(20000));
}
