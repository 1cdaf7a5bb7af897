#include <iostream>
#include <string>
#include <vector>

#include "harness.h"
#include "pretok/pretok.h"
#include "test_pretok_oracle.h"

using vantrel::ByteSpan;
using vantrel::FastPatternKind;
using vantrel::FastSplitConfig;

namespace {

// The pieces one call at a time; every case also checks that runs of
// pieces (five per call so that runs end everywhere, and the encoder's 64)
// cut the text at the same ends.
std::vector<ByteSpan> scan_on_one_path(const FastSplitConfig& config, std::string_view text) {
    std::vector<ByteSpan> spans;
    for (size_t i = 0; i < text.size();) {
        const size_t end = vantrel::next_piece_end(config, text, i);
        if (end <= i || end > text.size()) {
            harness::fail(__FILE__, __LINE__, "piece end out of range");
            break;
        }
        spans.push_back({i, end});
        i = end;
    }
    for (const size_t max : {5, 64}) {
        std::vector<size_t> ends;
        for (size_t i = 0; i < text.size();) {
            size_t run[64];
            const size_t n = vantrel::next_piece_ends(config, text, i, run, max);
            if (n == 0 || (n < max && run[n - 1] != text.size())) {
                harness::fail(__FILE__, __LINE__, "a run of pieces stopped before the text ended");
                break;
            }
            ends.insert(ends.end(), run, run + n);
            i = run[n - 1];
        }
        bool same = ends.size() == spans.size();
        for (size_t k = 0; same && k < ends.size(); ++k) same = ends[k] == spans[k].end;
        if (!same) harness::fail(__FILE__, __LINE__, "runs of pieces differ from pieces one at a time");
    }
    return spans;
}

std::vector<ByteSpan> scan(const FastSplitConfig& config, std::string_view text) {
    return pretok_oracle::on_every_block_path([&](std::string_view t) { return scan_on_one_path(config, t); }, text);
}

std::vector<std::string> pieces(const FastSplitConfig& config, std::string_view text) {
    std::vector<std::string> out;
    for (const ByteSpan s : scan(config, text)) out.emplace_back(text.substr(s.start, s.end - s.start));
    return out;
}

constexpr FastSplitConfig kSpace{FastPatternKind::space_prefix, 0, 0};
constexpr FastSplitConfig kSpaceDigits{FastPatternKind::space_prefix, 1, 0};
constexpr FastSplitConfig kChar3{FastPatternKind::char_prefix, 0, 3};
constexpr FastSplitConfig kChar1{FastPatternKind::char_prefix, 0, 1};
constexpr FastSplitConfig kChar0{FastPatternKind::char_prefix, 0, 0};
constexpr FastSplitConfig kCharMarks{FastPatternKind::char_prefix, 1, 3};
constexpr FastSplitConfig kCase{FastPatternKind::case_split, 1, 3};
constexpr FastSplitConfig kCaseNoSuffix{FastPatternKind::case_split, 0, 3};

// The patterns each configuration stands for.
const std::string kDefault = R"re('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)re";
const std::string kCl100k =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kQwen =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kUnlimitedDigits =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}+| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kWithMarks =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}{1,3}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kO200k =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";

std::string without_suffix(std::string p) {
    const std::string suffix = "(?i:'s|'t|'re|'ve|'m|'ll|'d)?";
    for (size_t i; (i = p.find(suffix)) != std::string::npos;) p.erase(i, suffix.size());
    return p;
}

}  // namespace

TEST(pretok_pieces_of_examples) {
    struct Row {
        FastSplitConfig config;
        std::string text;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {kSpace, "Hello world", {"Hello", " world"}},
        {kSpace, "I'm", {"I", "'m"}},
        {kSpace, "I'M", {"I", "'", "M"}},
        {kSpace, "  x", {" ", " x"}},
        {kSpace, "a  \n", {"a", "  \n"}},
        {kSpace, " 123", {" 123"}},
        {kSpace, "x!!", {"x", "!!"}},
        {kSpace, "   ", {"   "}},
        {kSpace, "a   ", {"a", "   "}},
        {kSpace, "\n", {"\n"}},
        {kSpaceDigits, " 123", {" ", "1", "2", "3"}},
        {kSpaceDigits, "a  1", {"a", "  ", "1"}},
        {kSpaceDigits, "a  b", {"a", " ", " b"}},
        {kChar3, "12345", {"123", "45"}},
        {kChar3, "I'M", {"I", "'M"}},
        {kChar3, "\tabc", {"\tabc"}},
        {kChar3, "x.\n\ny", {"x", ".\n\n", "y"}},
        {kChar3, "a \n b", {"a", " \n", " b"}},
        {kChar3, "\xC2\xA0", {"\xC2\xA0"}},
        {kChar3, " \xCC\x81" "a", {" \xCC\x81", "a"}},
        {kCharMarks, " \xCC\x81" "a", {" \xCC\x81" "a"}},
        {kChar1, "2024", {"2", "0", "2", "4"}},
        {kChar0, "2024", {"2024"}},
        // The engines fold U+017F to s in case-insensitive contractions.
        {kChar3, "x'\xC5\xBF", {"x", "'\xC5\xBF"}},
        // U+0085 is white space, so the second one is a prefix of «b».
        {kChar3, "a\xC2\x85\xC2\x85" "b", {"a", "\xC2\x85", "\xC2\x85" "b"}},
        {kCase, "HelloWorld", {"Hello", "World"}},
        {kCase, "HTMLParser", {"HTMLParser"}},
        {kCase, "don't", {"don't"}},
        {kCase, "DON'T", {"DON'T"}},
        {kCase, "a/b\n", {"a", "/b", "\n"}},
        {kCase, "x!/\n", {"x", "!/\n"}},
        {kCase, "\t", {"\t"}},
        {kCase, "x'\xC5\xBF", {"x'\xC5\xBF"}},
        {kCaseNoSuffix, "don't", {"don", "'t"}},
        // Title case is upper case only: a lower-case run cannot take it.
        {kCase, "a\xC7\x85", {"a", "\xC7\x85"}},
        {kCase, "\xC7\x85" "a", {"\xC7\x85" "a"}},
        // A mark before an upper-case run that no lower-case letter follows
        // is a word of its own (the engine backtracks to it).
        {kCase, "\xCC\x81" "AB", {"\xCC\x81", "AB"}},
        {kCase, "!\xCC\x81" "AB", {"!\xCC\x81", "AB"}},
        {kCase, "\xCC\x81" "Ab", {"\xCC\x81" "Ab"}},
        {kCase, "A\xCA\xB0" "B", {"A\xCA\xB0", "B"}},
    };
    for (const Row& r : rows) {
        const auto got = pieces(r.config, r.text);
        if (got != r.want)
            harness::fail(__FILE__, __LINE__,
                          "«" + pretok_oracle::show(r.text, scan(r.config, r.text)) + "» (kind " +
                              std::to_string(int(r.config.kind)) + ", option " + std::to_string(r.config.option) + ")");
    }
}

// Every configuration against the pattern it stands for, on random texts and
// on the corpora.  The digits option of space_prefix is the Digits stage
// splitting first (with the numbers of its own, newer Unicode), then the
// pattern splitting each digit-free stretch.
TEST(pretok_matches_regex_oracle) {
    using pretok_oracle::Pattern;
    std::cerr << "  oracle: PCRE2, classes of Unicode " << vantrel::unicode::class_version() << "\n";
    const Pattern def(kDefault), digit("\\p{Numeric}"), cl100k(kCl100k), qwen(kQwen), unlimited(kUnlimitedDigits),
        marks(kWithMarks), o200k(kO200k), o200k_plain(without_suffix(kO200k));
    struct Row {
        const char* label;
        FastSplitConfig config;
        std::vector<const Pattern*> stages;
    };
    const Row rows[] = {
        {"space_prefix", kSpace, {&def}},
        {"space_prefix digits", kSpaceDigits, {&digit, &def}},
        {"char_prefix 3", kChar3, {&cl100k}},
        {"char_prefix 1", kChar1, {&qwen}},
        {"char_prefix 0", kChar0, {&unlimited}},
        {"char_prefix marks", kCharMarks, {&marks}},
        {"case_split", kCase, {&o200k}},
        {"case_split no suffix", kCaseNoSuffix, {&o200k_plain}},
    };
    const size_t count = pretok_oracle::string_count(20000);
    for (const Row& r : rows)
        pretok_oracle::differential(r.label, r.stages, [&](std::string_view t) { return scan(r.config, t); }, count);
}
