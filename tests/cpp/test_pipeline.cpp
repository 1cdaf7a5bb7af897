// The general pipeline on small hand-made files.  The model has no merges
// and marks the last character of every piece with end_of_word_suffix, so
// the ids spell the pieces the stages cut: a, b, c, space and "-" plain are
// ids 1 to 5, the same characters ending a piece 6 to 10, [UNK] is 0.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "decode.h"
#include "encode.h"
#include "harness.h"
#include "loader.h"
#include "pipeline/pipeline.h"
#include "pipeline/stages.h"
#include "pipeline/word_cache.h"
#include "test_pretok_oracle.h"

using namespace vantrel;

namespace {

using Ids = std::vector<uint32_t>;

const std::string kVocab =
    R"({"[UNK]": 0, "a": 1, "b": 2, "c": 3, " ": 4, "-": 5,)"
    R"( "a</w>": 6, "b</w>": 7, "c</w>": 8, " </w>": 9, "-</w>": 10, "ab": 11})";

std::unique_ptr<TokenizerModel> model(const std::string& extra, const std::string& settings = "") {
    const std::string text = R"({"model": {"type": "BPE", "vocab": )" + kVocab +
                             R"(, "merges": [], "unk_token": "[UNK]", "end_of_word_suffix": "</w>")" + settings +
                             "}" + extra + "}";
    std::string error;
    auto m = load_text(text, error);
    CHECK_EQ(extra + " -> " + error, extra + " -> ");
    if (m) CHECK(m->pipeline != nullptr);
    return m;
}

Ids encode(const TokenizerModel& m, std::string_view text) {
    return encode_ordinary_ids(m, text, MergeMode::auto_, true);
}

std::string split(const std::string& pattern, const std::string& behavior, bool invert) {
    return R"(, "pre_tokenizer": {"type": "Split", "pattern": )" + pattern + R"(, "behavior": ")" + behavior +
           R"(", "invert": )" + (invert ? "true" : "false") + "}";
}

}  // namespace

TEST(pipeline_split_behaviors) {
    // "abcb" cut at each "b": the segments are a | b | c | b.
    const struct {
        std::string behavior;
        bool invert;
        Ids ids;
    } cases[] = {
        {"Removed", false, {6, 8}},                  // a | c
        {"Isolated", false, {6, 7, 8, 7}},           // a | b | c | b
        {"MergedWithPrevious", false, {1, 7, 3, 7}}, // ab | cb
        {"MergedWithNext", false, {6, 2, 8, 7}},     // a | bc | b
        {"Contiguous", false, {6, 7, 8, 7}},
        {"Removed", true, {7, 7}},                   // b | b
        {"MergedWithPrevious", true, {6, 2, 8, 7}},  // a | bc | b
        {"MergedWithNext", true, {1, 7, 3, 7}},      // ab | cb
    };
    for (const auto& c : cases) {
        for (const std::string pattern : {R"({"String": "b"})", R"({"Regex": "b"})"}) {
            auto m = model(split(pattern, c.behavior, c.invert));
            if (m) CHECK_EQ(c.behavior + (c.invert ? " inverted " : " ") + std::to_string(encode(*m, "abcb") == c.ids),
                            c.behavior + (c.invert ? " inverted " : " ") + "1");
        }
    }
    // An empty match cuts: before every "b", and at the text's ends to no effect.
    auto m = model(split(R"j({"Regex": "(?=b)"})j", "MergedWithNext", false));
    if (m) CHECK(encode(*m, "abab") == (Ids{6, 2, 6, 7}));
    // Runs of one kind join under Contiguous, also the inverted ones.
    m = model(split(R"({"Regex": "a"})", "Contiguous", true));
    if (m) CHECK(encode(*m, "aabcca") == (Ids{1, 6, 2, 3, 8, 6}));
}

TEST(pipeline_character_stages) {
    const struct {
        std::string extra;
        std::string text;
        Ids ids;
    } cases[] = {
        {R"(, "pre_tokenizer": {"type": "Whitespace"})", "ab  c-b", {1, 7, 8, 10, 7}},
        {R"(, "pre_tokenizer": {"type": "WhitespaceSplit"})", " a-b c ", {1, 5, 7, 8}},
        {R"(, "pre_tokenizer": {"type": "Punctuation", "behavior": "Contiguous"})", "a--b", {6, 5, 10, 7}},
        {R"(, "pre_tokenizer": {"type": "Digits", "individual_digits": true})", "a1b", {6, 0, 7}},
        {R"(, "pre_tokenizer": {"type": "CharDelimiterSplit", "delimiter": "-"})", "a-b-", {6, 7}},
        {R"(, "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}, )"
         R"({"type": "Split", "pattern": {"String": "c"}, "behavior": "Isolated", "invert": false}]})",
         "acb a", {6, 8, 7, 6}},
        // Only the text's first piece gets the prefix: the same word later
        // must not be answered with the ids it had there.
        {R"(, "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}, {"type": )"
         R"("Metaspace", "replacement": "-", "prepend_scheme": "first", "split": false}]})",
         "a a", {5, 6, 6}},
        {R"(, "normalizer": {"type": "Lowercase"}, "pre_tokenizer": {"type": "WhitespaceSplit"})", "AB C", {1, 7, 8}},
        {R"(, "normalizer": {"type": "Sequence", "normalizers": [{"type": "Strip", "strip_left": true, )"
         R"("strip_right": false}, {"type": "Replace", "pattern": {"Regex": "c+"}, "content": "-"}]})",
         "  accb ", {1, 5, 2, 9}},
        {R"(, "normalizer": {"type": "Prepend", "prepend": "b"})", "a", {2, 6}},
        {R"(, "normalizer": {"type": "Prepend", "prepend": "b"})", "", {}},
        {R"(, "normalizer": {"type": "NFD"}, "pre_tokenizer": {"type": "WhitespaceSplit"})", "\xC3\xA1", {1, 0}},
        {R"(, "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}]})",
         "\xC3\xA1", {6}},
    };
    for (const auto& c : cases) {
        auto m = model(c.extra);
        if (m) CHECK_EQ(c.extra + " " + c.text + " -> " + std::to_string(encode(*m, c.text) == c.ids),
                        c.extra + " " + c.text + " -> 1");
    }
}

TEST(pipeline_unknown_characters) {
    const std::string pre = R"(, "pre_tokenizer": {"type": "WhitespaceSplit"})";
    auto plain = model(pre);
    auto fused = model(pre, R"(, "fuse_unk": true)");
    if (!plain || !fused) return;
    CHECK(encode(*plain, "axyb zz") == (Ids{1, 0, 0, 7, 0, 0}));
    CHECK(encode(*fused, "axyb zz") == (Ids{1, 0, 7, 0}));
    // Merges still apply around an unknown character's place.
    std::string error;
    auto merged = load_text(R"({"model": {"type": "BPE", "vocab": )" + kVocab +
                                R"(, "merges": ["a b"], "unk_token": "[UNK]"}, "pre_tokenizer": {"type": "Whitespace"}})",
                            error);
    if (merged) CHECK(encode(*merged, "abxab") == (Ids{11, 0, 11}));
}

TEST(pipeline_decoders) {
    const struct {
        std::string decoder;
        Ids ids;
        std::string text;
    } cases[] = {
        {"null", {1, 7, 0, 8}, "a b</w> [UNK] c</w>"},
        {R"({"type": "BPEDecoder", "suffix": "</w>"})", {1, 7, 6, 8}, "ab a c"},
        {R"({"type": "Sequence", "decoders": [{"type": "BPEDecoder", "suffix": "</w>"}, )"
         R"({"type": "Strip", "content": "a", "start": 1, "stop": 0}]})",
         {1, 7, 6, 8}, "b  c"},
        {R"({"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "</w>"}, "content": "."}, )"
         R"({"type": "Fuse"}]})",
         {6, 4, 7}, "a. b."},
        {R"({"type": "Metaspace", "replacement": "-", "prepend_scheme": "always"})", {5, 1, 5, 2}, "a b"},
    };
    for (const auto& c : cases) {
        auto m = model(R"(, "pre_tokenizer": {"type": "WhitespaceSplit"}, "decoder": )" + c.decoder);
        if (!m) continue;
        const std::vector<uint8_t> bytes = decode_ids(*m, c.ids);
        CHECK_EQ(c.decoder + " -> " + std::string(bytes.begin(), bytes.end()), c.decoder + " -> " + c.text);
    }
}

TEST(pipeline_offsets_follow_the_rewrites) {
    // Spans in characters of the input, as the reference gives them: a
    // replacement stands for the last character it replaces, a composite for
    // the first of its parts, a character added in front for the one after.
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    const struct {
        std::string extra;
        std::string text;
        Ids ids;
        Spans spans;
    } cases[] = {
        {R"(, "normalizer": {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "})", "a \t b",
         {1, 4, 7}, {{0, 1}, {3, 4}, {4, 5}}},
        {R"(, "normalizer": {"type": "Replace", "pattern": {"String": "bb"}, "content": "-"})", "abbc",
         {1, 5, 8}, {{0, 1}, {2, 3}, {3, 4}}},
        {R"(, "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"},)"
         R"( {"type": "Lowercase"}]})", "A\u0301\u0323B\u00e7", {1, 2, 8}, {{0, 1}, {3, 4}, {4, 5}}},
        {R"(, "normalizer": {"type": "NFC"})", "a\u0301\u0323b", {0, 0, 7}, {{0, 1}, {2, 3}, {3, 4}}},
        {R"(, "normalizer": {"type": "Strip", "strip_left": true, "strip_right": true})", "  ab  ",
         {1, 7}, {{2, 3}, {3, 4}}},
        {R"(, "normalizer": {"type": "Prepend", "prepend": "-"})", "ba", {5, 2, 6}, {{0, 1}, {0, 1}, {1, 2}}},
        {R"(, "pre_tokenizer": {"type": "Whitespace"})", "ab  c\u00e9 a", {1, 7, 3, 0, 6},
         {{0, 1}, {1, 2}, {4, 5}, {5, 6}, {7, 8}}},
        {R"(, "pre_tokenizer": {"type": "Metaspace", "replacement": "-", "prepend_scheme": "always", "split": true})",
         "a  b", {5, 6, 10, 5, 7}, {{0, 1}, {0, 1}, {1, 2}, {2, 3}, {3, 4}}},
    };
    for (const auto& c : cases) {
        auto m = model(c.extra);
        if (!m) continue;
        MergeScratch scratch;
        std::vector<Origin> origins;
        pipeline_encode_offsets(*m, c.text, true, false, scratch, origins);
        Spans spans;
        for (const Origin& o : origins) spans.emplace_back(o.start, o.end);
        CHECK_EQ(c.extra + (scratch.output == c.ids ? " ids ok" : " ids differ"), c.extra + " ids ok");
        CHECK_EQ(c.extra + (spans == c.spans ? " spans ok" : " spans differ"), c.extra + " spans ok");
        CHECK(scratch.output == encode(*m, c.text));
    }
}

namespace {

// A vocabulary of the byte-level alphabet, each character plain and ending
// a piece, so that the ids spell the pieces the stages cut.
std::unique_ptr<TokenizerModel> alphabet_model(const std::string& pre_tokenizer) {
    std::string vocab;
    char buf[24];
    for (int b = 0; b < 256; ++b) {
        const uint32_t c = pipeline::alphabet_char(uint8_t(b));
        std::snprintf(buf, sizeof buf, "\"\\u%04x\": %d, ", c, 2 * b);
        vocab += buf;
        std::snprintf(buf, sizeof buf, "\"\\u%04x</w>\": %d", c, 2 * b + 1);
        vocab += buf;
        if (b < 255) vocab += ", ";
    }
    const std::string text = R"({"model": {"type": "BPE", "vocab": {)" + vocab +
                             R"(}, "merges": [], "end_of_word_suffix": "</w>"}, "pre_tokenizer": )" + pre_tokenizer +
                             "}";
    std::string error;
    auto m = load_text(text, error);
    CHECK_EQ(error, "");
    return m;
}

}  // namespace

// The ByteLevel stage cuts with the fast path's scanner; its pattern as a
// Split through the regex engine must cut every text the same.
TEST(pipeline_byte_level_split_matches_its_pattern) {
    const auto scanner = alphabet_model(R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": true})");
    const auto regex = alphabet_model(
        R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": )"
        R"("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+"},)"
        R"( "behavior": "Isolated", "invert": false},)"
        R"( {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]})");
    if (!scanner || !regex) return;
    size_t differ = 0;
    const auto compare = [&](std::string_view text) {
        if (encode(*scanner, text) == encode(*regex, text) || ++differ > 3) return;
        CHECK_EQ(std::string(text.substr(0, 200)), "(cut differently)");
    };
    std::mt19937_64 rng(0xb17e);
    for (size_t k = 0; k < pretok_oracle::string_count(20000); ++k) compare(pretok_oracle::random_text(rng, 16));
    if (harness::data_dir().empty()) return;
    for (const char* name : pretok_oracle::kCorpora) compare(pretok_oracle::read_corpus(name).substr(0, 1 << 18));
    CHECK_EQ(differ, size_t(0));
}

namespace {

std::string split_then_bytes(const std::string& regex) {
    return R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": ")" + regex +
           R"("}, "behavior": "Isolated", "invert": false}, {"type": "ByteLevel", "add_prefix_space": false, )"
           R"("use_regex": false}]})";
}

}  // namespace

// \s+ is cut by a scanner of white-space runs, in normalizers and splits;
// the same pattern spelled otherwise goes through the regex engine.
TEST(pipeline_white_space_runs_match_the_engine) {
    const auto replace = [](const std::string& regex) {
        std::string error;
        auto m = load_text(R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}, "normalizer": )"
                           R"({"type": "Replace", "pattern": {"Regex": ")" + regex + R"("}, "content": "-"}})",
                           error);
        CHECK_EQ(error, "");
        return m;
    };
    const auto scanned = replace("\\\\s+"), engine = replace("(?:\\\\s)+");
    const auto split_scanned = alphabet_model(split_then_bytes("\\\\s+"));
    const auto split_engine = alphabet_model(split_then_bytes("(?:\\\\s)+"));
    if (!scanned || !engine || !split_scanned || !split_engine) return;
    CHECK_EQ(normalized_text(*scanned, "a \t\n b\xC2\x85\xE3\x80\x80" "c"), std::string("a-b-c"));
    size_t differ = 0;
    const auto compare = [&](std::string_view text) {
        if (normalized_text(*scanned, text) == normalized_text(*engine, text) &&
            encode(*split_scanned, text) == encode(*split_engine, text))
            return;
        if (++differ <= 3) CHECK_EQ(std::string(text.substr(0, 200)), "(replaced or cut differently)");
    };
    std::mt19937_64 rng(0x5ace);
    for (size_t k = 0; k < pretok_oracle::string_count(20000); ++k) compare(pretok_oracle::random_text(rng, 16));
    if (harness::data_dir().empty()) return;
    for (const char* name : pretok_oracle::kCorpora) compare(pretok_oracle::read_corpus(name).substr(0, 1 << 18));
    CHECK_EQ(differ, size_t(0));
}

// A text none of whose bytes can start a match (as the engine's start
// optimisation tells) is not searched; texts with such a byte still are.
TEST(pipeline_regex_skips_texts_no_match_can_start_in) {
    const auto whole = alphabet_model(R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})");
    const struct {
        std::string regex, text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"[0-9][0-9][0-9]", "ab1234\xC3\xA9" "56789", {"ab", "123", "4\xC3\xA9", "567", "89"}},
        {"[0-9][0-9][0-9]", "abc", {"abc"}},
        {"\xC3\xA9+|\xE2\x96\x81", "a\xC3\xA9\xC3\xA9" "b\xE2\x96\x81", {"a", "\xC3\xA9\xC3\xA9", "b", "\xE2\x96\x81"}},
        {"\xC3\xA9+", "a\xC3\xA8" "b", {"a\xC3\xA8" "b"}},
        {"(?i)x", "aXb", {"a", "X", "b"}},
    };
    for (const auto& c : cases) {
        const auto m = alphabet_model(split_then_bytes(c.regex));
        if (!m || !whole) continue;
        Ids want;
        for (const std::string& p : c.pieces) {
            const Ids ids = encode(*whole, p);
            want.insert(want.end(), ids.begin(), ids.end());
        }
        CHECK_EQ(c.regex + " " + c.text + " -> " + std::to_string(encode(*m, c.text) == want),
                 c.regex + " " + c.text + " -> 1");
    }
}

// The split of letters, single numbers and other runs (with its markers and
// contractions) is cut by a scanner; the same pattern in a group goes
// through the regex engine.
TEST(pipeline_letters_numbers_others_match_the_engine) {
    const std::string pattern =
        R"(<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+)";
    const auto split = [](const std::string& regex) {
        return alphabet_model(R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": ")" +
                              regex + R"("}, "behavior": "Removed", "invert": true}, {"type": "ByteLevel", )"
                              R"("add_prefix_space": false, "use_regex": false}]})");
    };
    const auto scanned = split(pattern), engine = split("(?:" + pattern + ")");
    if (!scanned || !engine) return;
    size_t differ = 0;
    const auto compare = [&](std::string_view text) {
        if (encode(*scanned, text) == encode(*engine, text)) return;
        if (++differ <= 3) CHECK_EQ(std::string(text.substr(0, 200)), "(cut differently)");
    };
    for (const char* text : {"a<|endoftext|>b<|startoftext|>", "<|endoftext", "x's'S'll'd've're't'm'q", "x'''y",
                             "12ab\xC2\xB2\xE2\x85\xA0!?", " \t\xC2\x85" "a"})
        compare(text);
    std::mt19937_64 rng(0xc11b);
    for (size_t k = 0; k < pretok_oracle::string_count(20000); ++k) compare(pretok_oracle::random_text(rng, 16));
    if (!harness::data_dir().empty())
        for (const char* name : pretok_oracle::kCorpora) compare(pretok_oracle::read_corpus(name).substr(0, 1 << 18));
    CHECK_EQ(differ, size_t(0));
}

// The Whitespace pre-tokenizer, whose ASCII stretches are cut 64 bytes at a
// time, against its pattern through the engine, on text without the few
// characters whose word class the two tell apart (the joiners, Latin-1's
// superscript digits and vulgar fractions).
TEST(pipeline_whitespace_matches_its_pattern) {
    const auto scanned = alphabet_model(R"({"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}, )"
                                        R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]})");
    const auto split = alphabet_model(
        R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": "\\w+|[^\\w\\s]+"}, )"
        R"("behavior": "Removed", "invert": true}, {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]})");
    if (!scanned || !split) return;
    size_t differ = 0;
    const auto compare = [&](std::string text) {
        for (const char* apart : {"\u200C", "\u200D", "\u00B2", "\u00B3", "\u00B9", "\u00BC", "\u00BD", "\u00BE"})
            for (size_t at = text.find(apart); at != std::string::npos; at = text.find(apart, at))
                text.replace(at, std::string_view(apart).size(), " ");
        if (encode(*scanned, text) == encode(*split, text) || ++differ > 3) return;
        CHECK_EQ(text.substr(0, 200), "(cut differently)");
    };
    std::string every_ascii;
    for (int b = 1; b < 128; ++b) every_ascii += std::string(65, char(b)) + char(b ^ 1) + "x_9 ";
    compare(every_ascii);
    std::mt19937_64 rng(0x3e11);
    for (size_t k = 0; k < pretok_oracle::string_count(20000); ++k) {
        compare(pretok_oracle::random_text(rng, 16));
        compare(pretok_oracle::random_ascii_text(rng));
    }
    if (!harness::data_dir().empty())
        for (const char* name : pretok_oracle::kCorpora) compare(pretok_oracle::read_corpus(name).substr(0, 1 << 18));
    CHECK_EQ(differ, size_t(0));
}

// Words that differ in one byte, in their length or in their model are
// other entries, whether a word and its ids fit in its slot or not.  A set
// holds a few words, so a word may have left; one that is found has its own
// ids.
TEST(pipeline_word_cache_tells_words_apart) {
    pipeline::WordCache cache;
    std::vector<std::string> words;
    for (size_t n = 0; n <= pipeline::WordCache::kMaxWordBytes; ++n)
        for (size_t at = 0; at < std::max<size_t>(n, 1); at += 3) {
            std::string w(n, 'a');
            if (n > 0) w[at] = char(0x80 + at);
            words.push_back(w);
        }
    const auto ids_of = [](size_t k, uint64_t serial) {
        return Ids(k % 9 + 1, uint32_t(k * 16 + serial));  // from one id to more than a slot keeps
    };
    for (const uint64_t serial : {1, 2})
        for (size_t k = 0; k < words.size(); ++k) {
            const Ids ids = ids_of(k, serial);
            cache.add(pipeline::WordCache::key(serial, words[k]), serial, words[k], ids);
        }
    size_t wrong = 0, lost = 0;
    for (const uint64_t serial : {1, 2, 3})
        for (size_t k = 0; k < words.size(); ++k) {
            Ids got;
            const bool found = cache.find(pipeline::WordCache::key(serial, words[k]), serial, words[k], got);
            wrong += serial == 3 ? found : found && got != ids_of(k, serial);
            lost += serial != 3 && !found;
        }
    CHECK_EQ(wrong, size_t(0));
    CHECK(lost < words.size() / 20);
    const std::string too_long(pipeline::WordCache::kMaxWordBytes + 1, 'a');
    cache.add(pipeline::WordCache::key(1, too_long), 1, too_long, Ids{7});
    Ids got;
    CHECK(!cache.find(pipeline::WordCache::key(1, too_long), 1, too_long, got));
}

// Far more words than the table holds, long ones in the arenas until they
// fill: a word just added is found, and a word found has its own ids,
// whether others of its set pushed it out or the table started again.
TEST(pipeline_word_cache_keeps_ids_when_it_overflows) {
    pipeline::WordCache cache;
    const auto word_of = [](size_t k) { return std::to_string(k) + std::string(k % 3 ? 0 : 30, 'x'); };
    const auto ids_of = [](size_t k) { return Ids(k % 7 + 1, uint32_t(k)); };
    size_t wrong = 0, found = 0;
    for (size_t k = 0; k < 200000; ++k) {
        const std::string w = word_of(k);
        cache.add(pipeline::WordCache::key(1, w), 1, w, ids_of(k));
        Ids got;
        wrong += !cache.find(pipeline::WordCache::key(1, w), 1, w, got) || got != ids_of(k);
        const size_t back = k - k % 1000;  // an older word, which may have left
        const std::string old = word_of(back);
        got.clear();
        if (cache.find(pipeline::WordCache::key(1, old), 1, old, got)) {
            ++found;
            wrong += got != ids_of(back);
        }
    }
    CHECK_EQ(wrong, size_t(0));
    CHECK(found > 100000);
}

// A byte-level model's pieces are merged in parts where its merges cannot
// join them (falcon's bytes; clip's characters of the alphabet, the last
// with its end_of_word_suffix), and a character model's words apart at each
// unk that no rule takes (xtts has no CJK); the forced merger merges every
// piece whole and caches nothing.  The corpora (each ~4 KB document twice, the second time
// from the cache) and random CJK text among Latin, with bytes the model
// drops (falcon has no token for \x03 or \xF2) and without.
TEST(pipeline_parts_merge_as_the_whole_piece) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) return harness::skip("no shared data");
    for (const char* model : {"falcon", "clip", "xtts"}) {
        std::string error;
        const auto m = load(dir + "/models/" + model + ".json", error);
        CHECK_EQ(error, "");
        if (!m) continue;
        const std::string name = model;
        CHECK(name == "falcon" ? !m->pipeline->joins.empty() : name == "clip" ? m->pipeline->cut_spelled
                                                                               : m->pipeline->unk_alone);
        size_t differ = 0;
        const auto compare = [&](std::string_view text) {
            if (encode_ordinary_ids(*m, text, MergeMode::auto_, true) == encode_ordinary_ids(*m, text, MergeMode::scan, true) ||
                ++differ > 3)
                return;
            CHECK_EQ(model + std::string(": ") + std::string(text.substr(0, 200)), "(merged differently in parts)");
        };
        for (const char* name : pretok_oracle::kCorpora) {
            std::string text = pretok_oracle::read_corpus(name);
            text.resize(text.rfind('\n', 1 << 17) + 1);
            for (int pass = 0; pass < 2; ++pass)
                for (size_t at = 0, end; at < text.size(); at = end) {
                    end = std::min(text.find('\n', at + 4096), text.size() - 1) + 1;
                    compare(std::string_view(text).substr(at, end - at));
                }
        }
        static const uint32_t kChars[] = {0x306E, 0x3092, 0x3059, 0x308B, 0x3067, 0x3042, 0x30C6, 0x30B9, 0x30C8,
                                          0x8A2D, 0x5B9A, 0x6587, 0x5B57, 0x4E2D, 0x6587, 0x4EF6, 0x3002, 0x3001,
                                          0xFF08, 0x1F600, 0xB2, 'a', '1', '-', 0x03, 0x8FFFF};
        std::mt19937_64 rng(0x9a27);
        for (int k = 0; k < 4000; ++k) {
            std::string s;
            const bool dropped = k % 2;
            for (size_t n = 1 + rng() % 120; n > 0; --n) {
                const uint32_t c = kChars[rng() % (std::size(kChars) - (dropped ? 0 : 2))];
                unicode::append_utf8(s, c);
            }
            compare(s);
        }
        CHECK_EQ(differ, size_t(0));
    }
}

// A byte without a token is dropped before merging, so the symbols on its
// two sides meet: "€\x03€" merges into "€€", which no cut at the \x03 may
// keep apart.
TEST(pipeline_parts_keep_merges_across_dropped_bytes) {
    // A JSON string of the alphabet spelling of `bytes`.
    const auto spell = [](std::string_view bytes) {
        std::string s = "\"";
        for (const char b : bytes) {
            if (b == '"' || b == '\\') s += '\\';
            unicode::append_utf8(s, pipeline::alphabet_char(uint8_t(b)));
        }
        return s + "\"";
    };
    const std::string euro = "\xE2\x82\xAC";
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b)
        if (b != 0x03) tokens.push_back(std::string(1, char(b)));
    tokens.insert(tokens.end(), {euro.substr(0, 2), euro, euro + euro});
    std::string vocab;
    for (size_t id = 0; id < tokens.size(); ++id) vocab += (id ? ", " : "") + spell(tokens[id]) + ": " + std::to_string(id);
    const auto merge = [&](std::string_view left, std::string_view right) {
        std::string l = spell(left), r = spell(right);
        return l.substr(0, l.size() - 1) + " " + r.substr(1);
    };
    const std::string merges = merge(euro.substr(0, 1), euro.substr(1, 1)) + ", " + merge(euro.substr(0, 2), euro.substr(2)) +
                               ", " + merge(euro, euro);
    std::string error;
    const auto m = load_text(
        R"({"model": {"type": "BPE", "vocab": {)" + vocab + R"(}, "merges": [)" + merges +
            R"(]}, "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Punctuation", "behavior": "Contiguous"},)"
            R"( {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]}})",
        error);
    CHECK_EQ(error, "");
    if (!m) return;
    CHECK(m->pipeline && !m->pipeline->joins.empty());
    if (!m->pipeline) return;
    for (const std::string& text : {euro + "\x03" + euro, euro + euro, "a" + euro + "\x03\x03" + euro + "b"})
        CHECK_EQ(encode_ordinary_ids(*m, text, MergeMode::auto_, true).size(), size_t(text[0] == 'a' ? 3 : 1));
}
