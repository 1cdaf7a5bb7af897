// Pre-tokenizer recognition (which splitter serves a pipeline, or refusal)
// and the general Isolated regex splitter.
#include <string>
#include <vector>

#include "harness.h"
#include "pretokenizer.h"

using namespace vantrel;

namespace {

const std::string kDefault = R"('(?:[sdmt]|ll|ve|re)| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+)";
const std::string kCjk1 = R"(\\p{N}{1,3})";
const std::string kCjk2 = "[\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF]+";
const std::string kCjk3 =
    R"([!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+)";

// JSON texts of pre-tokenizer stages (regexes already JSON-escaped).
std::string split(const std::string& regex, const std::string& more = "") {
    return R"({"type": "Split", "pattern": {"Regex": ")" + regex + R"("}, "behavior": "Isolated")" + more + "}";
}
std::string byte_level(const std::string& use_regex) {
    return use_regex.empty() ? R"({"type": "ByteLevel"})"
                             : R"({"type": "ByteLevel", "use_regex": )" + use_regex + "}";
}
std::string digits(bool individual) {
    return std::string(R"({"type": "Digits", "individual_digits": )") + (individual ? "true" : "false") + "}";
}
std::string sequence(const std::vector<std::string>& stages) {
    std::string s = R"({"type": "Sequence", "pretokenizers": [)";
    for (size_t i = 0; i < stages.size(); ++i) s += (i ? ", " : "") + stages[i];
    return s + "]}";
}

struct Outcome {
    bool ok;
    SplitterSettings settings;
    std::string error;
};

Outcome recognise(const std::string& json, bool byte_fallback = false,
                  MetaspaceMode metaspace = MetaspaceMode::none) {
    json::Document doc;
    json::ParseError perr;
    Outcome o;
    if (!doc.parse(json, perr)) {
        o.ok = false;
        o.error = "fixture: " + perr.description;
        return o;
    }
    const json::Value* value = doc.root().is_null() ? nullptr : &doc.root();
    o.ok = recognise_pre_tokenizer(value, byte_fallback, metaspace, o.settings, o.error);
    return o;
}

const std::string kGeneral = "unsupported pre_tokenizer (ByteLevel or byte_fallback)";
const std::string kPrefixSpace =
    "unsupported pre_tokenizer setting add_prefix_space (a ByteLevel stage that puts a space before every piece "
    "is not reproduced; refusing to mistokenize)";
const std::string kFallback =
    "unsupported pre_tokenizer for byte_fallback model (cannot be reproduced; refusing to mistokenize)";

std::vector<std::string> split_texts(const std::vector<std::string>& patterns, const std::string& text) {
    std::vector<Regex> compiled(patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        std::string error;
        CHECK(compiled[i].compile(patterns[i], error));
    }
    MatchScratch match;
    std::vector<ByteSpan> out, scratch;
    regex_split(compiled, text, match, out, scratch);
    std::vector<std::string> pieces;
    for (const ByteSpan& s : out) pieces.push_back(text.substr(s.start, s.end - s.start));
    return pieces;
}

}  // namespace

TEST(pretokenizer_fast_kinds) {
    const std::string cl100k =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)";
    const std::string o200k =
        R"([^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
        R"([^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
        R"(\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)";
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const std::string digits3 = R"(\\p{N}{1,3})", contraction = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?)";
    const struct {
        std::string json;
        FastPatternKind kind;
        int option, max_digits;
    } cases[] = {
        {byte_level(""), FastPatternKind::space_prefix, 0, 0},
        {byte_level("true"), FastPatternKind::space_prefix, 0, 0},
        {byte_level("1"), FastPatternKind::space_prefix, 0, 0},  // not a boolean: the default
        {sequence({split(kDefault), byte_level("false")}), FastPatternKind::space_prefix, 0, 0},
        {sequence({digits(true), split(kDefault), byte_level("false")}), FastPatternKind::space_prefix, 1, 0},
        {sequence({digits(true), byte_level("true")}), FastPatternKind::space_prefix, 1, 0},
        {sequence({digits(true), byte_level("")}), FastPatternKind::space_prefix, 1, 0},
        {sequence({split(cl100k), byte_level("false")}), FastPatternKind::char_prefix, 0, 3},
        {sequence({split(with(cl100k, digits3, "\\\\p{N}")), byte_level("false")}), FastPatternKind::char_prefix, 0, 1},
        {sequence({split(with(cl100k, digits3, "\\\\p{N}+")), byte_level("false")}), FastPatternKind::char_prefix, 0, 0},
        {sequence({split(o200k), byte_level("false")}), FastPatternKind::case_split, 1, 3},
        {sequence({split(with(o200k, digits3, "\\\\p{N}")), byte_level("false")}), FastPatternKind::case_split, 1, 1},
        {sequence({split(with(o200k, contraction, "")), byte_level("false")}), FastPatternKind::case_split, 0, 3},
    };
    for (const auto& c : cases) {
        const Outcome o = recognise(c.json);
        CHECK_EQ(o.error, "");
        CHECK(!o.settings.cjk_split && o.settings.split_regexes.empty());
        CHECK_EQ(int(o.settings.fast_split.kind), int(c.kind));
        CHECK_EQ(int(o.settings.fast_split.option), c.option);
        CHECK_EQ(int(o.settings.fast_split.max_digits), c.max_digits);
    }
    // Only those texts: a pattern of the same family but other pieces, a
    // Digits stage beside them, or a Digits stage splitting runs, go to
    // the general path.
    const std::string lookalikes[] = {
        sequence({split(with(cl100k, "\\\\p{L}+|", "\\\\p{L}{1,4}|\\\\p{L}+|")), byte_level("false")}),
        sequence({split(cl100k + "|x"), byte_level("false")}),
        sequence({split("(?i:'s)|\\\\p{L}+|\\\\p{N}+"), byte_level("false")}),
        sequence({split(cl100k), digits(true), byte_level("false")}),
        sequence({split(o200k), digits(true), byte_level("false")}),
        sequence({split(kDefault), digits(false), byte_level("false")}),
        sequence({split(kDefault), digits(true), byte_level("false")}),  // digits cut after the pattern
        sequence({digits(false), byte_level("true")}),
    };
    for (const std::string& json : lookalikes) {
        const Outcome o = recognise(json);
        CHECK_EQ(o.error, "");
        CHECK(!o.settings.split_regexes.empty());
    }
}

TEST(pretokenizer_cjk_and_general_path) {
    const std::string cjk = sequence({split(kCjk1), split(kCjk2), split(kCjk3), byte_level("false")});
    const Outcome o = recognise(cjk);
    CHECK_EQ(o.error, "");
    CHECK(o.settings.cjk_split && o.settings.split_regexes.empty());

    // One changed byte, or a different final stage, is no longer the CJK
    // sequence; the first changes fall to the general path.
    std::string changed3 = kCjk3;
    changed3.back() = '*';
    const struct {
        std::string json;
        size_t patterns;
    } general[] = {
        {sequence({split(kCjk1), split(kCjk2), split(changed3), byte_level("false")}), 3},
        {sequence({split("\\\\p{N}{1,4}"), split(kCjk2), split(kCjk3), byte_level("false")}), 3},
        // A ByteLevel stage that splits adds its own pattern last.
        {sequence({split(kCjk1), split(kCjk2), split(kCjk3), byte_level("")}), 4},
        {sequence({split("a"), split("b"), byte_level("false")}), 2},
        {sequence({split("x"), digits(false), byte_level("false")}), 2},
        // A Digits stage is part of no fast kind except space_prefix's one-digit option.
        {sequence({split(kDefault), digits(false), byte_level("false")}), 2},
        {sequence({split("(?i:'s)|\\\\p{L}+|\\\\p{N}{1,3}"), digits(true), byte_level("false")}), 2},
        {sequence({split("x"), byte_level("true")}), 2},
        {sequence({byte_level("true"), split("x")}), 0},
    };
    for (const auto& g : general) {
        const Outcome r = recognise(g.json);
        CHECK(!r.settings.cjk_split);
        if (g.patterns == 0) {
            CHECK_EQ(r.error, kGeneral);
            continue;
        }
        CHECK_EQ(r.error, "");
        CHECK_EQ(r.settings.split_regexes.size(), g.patterns);
    }
    // The compiled patterns act in order: digits then the Split's own cut.
    const std::vector<std::string> pieces = split_texts({"x", "\\p{N}+"}, "ax12xb3");
    CHECK(pieces == (std::vector<std::string>{"a", "x", "12", "x", "b", "3"}));
}

TEST(pretokenizer_refusals) {
    const std::string null = "null";
    const struct {
        std::string json;
        bool byte_fallback;
        MetaspaceMode metaspace;
        std::string error;
    } cases[] = {
        {null, false, MetaspaceMode::none, kGeneral},
        {byte_level("false"), false, MetaspaceMode::none, kGeneral},
        {R"({"type": "Metaspace"})", false, MetaspaceMode::pre_tokenizer, kGeneral},
        {R"({"type": "Whitespace"})", false, MetaspaceMode::none, kGeneral},
        {R"("ByteLevel")", false, MetaspaceMode::none, kGeneral},
        {sequence({}), false, MetaspaceMode::none, kGeneral},
        {sequence({split("x")}), false, MetaspaceMode::none, kGeneral},  // no ByteLevel
        {sequence({byte_level("false")}), false, MetaspaceMode::none, kGeneral},  // no pattern
        // Stages after ByteLevel would see the byte-level alphabet, not the text.
        {sequence({byte_level("false"), split(kDefault)}), false, MetaspaceMode::none, kGeneral},
        {sequence({digits(true), byte_level("false"), digits(true)}), false, MetaspaceMode::none, kGeneral},
        {sequence({split("x"), byte_level("false"), byte_level("false")}), false, MetaspaceMode::none, kGeneral},
        // A space in front of every piece is not reproduced.
        {R"({"type": "ByteLevel", "add_prefix_space": true})", false, MetaspaceMode::none, kPrefixSpace},
        {sequence({split(kDefault), R"({"type": "ByteLevel", "use_regex": false, "add_prefix_space": true})"}),
         false, MetaspaceMode::none, kPrefixSpace},
        {sequence({split(kCjk1), split(kCjk2), split(kCjk3),
                   R"({"type": "ByteLevel", "use_regex": false, "add_prefix_space": true})"}),
         true, MetaspaceMode::none, kPrefixSpace},
        {sequence({split("x", R"(, "invert": true)"), byte_level("false")}), false, MetaspaceMode::none, kGeneral},
        {sequence({R"({"type": "Split", "pattern": {"Regex": "x"}, "behavior": "Removed"})", byte_level("false")}),
         false, MetaspaceMode::none, kGeneral},
        {sequence({R"({"type": "Split", "pattern": {"String": "x"}, "behavior": "Isolated"})", byte_level("false")}),
         false, MetaspaceMode::none, kGeneral},
        {sequence({split("a"), split("\\\\Gb"), byte_level("false")}), false, MetaspaceMode::none, kGeneral},
        {sequence({split("a"), split("b\\\\Z"), byte_level("false")}), false, MetaspaceMode::none, kGeneral},
        {sequence({split("a"), R"({"pattern": "x"})", byte_level("false")}), false, MetaspaceMode::none, kGeneral},
        {sequence({split("a"), R"({"type": "Metaspace"})", byte_level("false")}), false, MetaspaceMode::none, kGeneral},
        {byte_level(""), true, MetaspaceMode::none, kFallback},
        {R"({"type": "Metaspace"})", true, MetaspaceMode::none, kFallback},
        {sequence({split("a", R"(, "invert": true)"), byte_level("false")}), true, MetaspaceMode::none, kFallback},
        {sequence({split("a"), split("(")}), false, MetaspaceMode::none, kGeneral},
        {sequence({split("a"), split("[b"), byte_level("false")}), false, MetaspaceMode::none,
         R"(cannot compile split regex "[b": missing terminating ] for character class)"},
    };
    for (const auto& c : cases) {
        const Outcome o = recognise(c.json, c.byte_fallback, c.metaspace);
        CHECK(!o.ok);
        CHECK_EQ(c.json + " -> " + o.error, c.json + " -> " + c.error);
    }
}

TEST(pretokenizer_byte_fallback_models) {
    // Metaspace decides before anything else; no pre-tokenizer splits nothing.
    const struct {
        std::string json;
        MetaspaceMode metaspace;
        size_t patterns;
    } cases[] = {
        {"null", MetaspaceMode::none, 0},
        {R"({"type": "Metaspace"})", MetaspaceMode::pre_tokenizer, 0},
        {"null", MetaspaceMode::prepend_replace, 0},
        {R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"})", MetaspaceMode::pre_tokenizer, 0},
        // No ByteLevel stage is needed (nor allowed) before the byte-fallback split.
        {sequence({split("\\\\p{N}")}), MetaspaceMode::none, 1},
        {sequence({split(kCjk1), split(kCjk2), split(kCjk3)}), MetaspaceMode::none, 3},
    };
    for (const auto& c : cases) {
        const Outcome o = recognise(c.json, true, c.metaspace);
        CHECK_EQ(o.error, "");
        CHECK(!o.settings.cjk_split);
        CHECK_EQ(int(o.settings.fast_split.kind), 0);
        CHECK_EQ(int(o.settings.fast_split.option), 0);
        CHECK_EQ(o.settings.split_regexes.size(), c.patterns);
    }
    // Refused: a ByteLevel stage (the vocabulary does not spell its
    // alphabet), a pre-tokenizer beside the normalizer's rewrite, Metaspace
    // inside a Sequence, and another replacement character.
    const struct {
        std::string json;
        MetaspaceMode metaspace;
        std::string error;
    } refused[] = {
        {sequence({split(kCjk1), split(kCjk2), split(kCjk3), byte_level("false")}), MetaspaceMode::none, kFallback},
        {sequence({split("a"), byte_level("false")}), MetaspaceMode::none, kFallback},
        {R"({"type": "Whitespace"})", MetaspaceMode::replace, kFallback},
        {sequence({split("a")}), MetaspaceMode::prepend_replace, kFallback},
        {sequence({split("a"), R"({"type": "Metaspace"})"}), MetaspaceMode::pre_tokenizer, kFallback},
        {R"({"type": "Metaspace", "replacement": "_"})", MetaspaceMode::pre_tokenizer,
         "unsupported Metaspace replacement \"_\": only \"\xE2\x96\x81\" (U+2581) is reproduced"},
    };
    for (const auto& r : refused) {
        const Outcome o = recognise(r.json, true, r.metaspace);
        CHECK(!o.ok);
        CHECK_EQ(r.json + " -> " + o.error, r.json + " -> " + r.error);
    }
}

TEST(regex_split_cases) {
    const struct {
        std::vector<std::string> patterns;
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {{"a"}, "", {}},
        {{}, "abc", {"abc"}},
        {{"z"}, "abc", {"abc"}},
        {{"a"}, "aab", {"a", "a", "b"}},          // adjacent matches, no empty piece
        {{"b"}, "abcb", {"a", "b", "c", "b"}},
        {{"x*"}, "abxxc", {"a", "b", "xx", "c"}},  // an empty match cuts too
        {{"\\d*"}, "12a3", {"12", "a", "3"}},      // no empty match right after "12"
        // Anchors see each span as a text of its own.
        {{"\\d", "^."}, "a1b", {"a", "1", "b"}},
        {{"\\s+", "\\S$"}, "ab cd", {"a", "b", " ", "c", "d"}},
        // Character boundaries with multi-byte text and an empty-matching pattern.
        {{"(?=\xC3\xA9)|\xE4\xB8\x80"}, "a\xC3\xA9\xE4\xB8\x80z", {"a", "\xC3\xA9", "\xE4\xB8\x80", "z"}},
        {{R"('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"},
         "Hello world's  123!\n",
         {"Hello", " world", "'s", " ", " 123", "!", "\n"}},
    };
    for (const auto& c : cases) CHECK(split_texts(c.patterns, c.text) == c.pieces);
}

TEST(regex_split_search_that_gives_up_raises) {
    // Catastrophic backtracking exhausts the budget, as it does the
    // reference's, which then fails too: no cut of the span is made up.
    std::string text = "xy ";
    text.append(40, 'a');
    text += "!";
    bool raised = false;
    try {
        split_texts({"xy|(a+)+$"}, text);
    } catch (const SearchError&) {
        raised = true;
    }
    CHECK(raised);
    // The same pattern on a text within the budget splits normally.
    CHECK(split_texts({"xy|(a+)+$"}, "xy aaa!") == (std::vector<std::string>{"xy", " aaa!"}));
}

// The Digits stage classifies by a newer Unicode than the split patterns, so
// the general path's digits pattern holds the numbers of Unicode 17.0
// (U+11DE0, U+16FF4), which the patterns' \p{N} lacks.
TEST(pretokenizer_digits_stage_numbers) {
    const Outcome o = recognise(sequence({split("x"), digits(true), byte_level("false")}));
    CHECK_EQ(o.error, "");
    CHECK_EQ(o.settings.split_regexes.size(), size_t(2));
    if (o.settings.split_regexes.size() != 2) return;
    const Regex& stage = o.settings.split_regexes[1];
    const struct {
        std::string text;
        size_t start, end;  // the first match; start == end: none
    } cases[] = {
        {"a\xF0\x91\xB7\xA0" "b", 1, 5},  // U+11DE0
        {"\xF0\x96\xBF\xB4", 0, 4},       // U+16FF4
        {"ab\xEF\xBC\x91", 2, 5},         // U+FF11
        {"x7", 1, 2},
        {"\xEA\x9F\x8E" "a", 0, 0},       // U+A7CE: a letter of 17.0, no number
        {"\xF0\x91\xB7\xAA", 0, 0},       // U+11DEA: unassigned
    };
    MatchScratch scratch;
    for (const auto& k : cases) {
        size_t start = 0, end = 0;
        const Regex::Found found = stage.search(k.text, 0, scratch, start, end);
        CHECK(found == (k.start == k.end ? Regex::Found::none : Regex::Found::match));
        if (found == Regex::Found::match) {
            CHECK_EQ(start, k.start);
            CHECK_EQ(end, k.end);
        }
    }
}
