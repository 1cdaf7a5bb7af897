#include "pretokenizer.h"

#include <cstdio>
#include <string>

#include "unicode/unicode.h"

namespace vantrel {

namespace {

constexpr std::string_view kDefaultPattern =
    R"('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kCjkStage1 = R"(\p{N}{1,3})";
constexpr std::string_view kCjkStage2 = "[\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF]+";
constexpr std::string_view kCjkStage3 =
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+"
    "| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+";

constexpr std::string_view kPrefixSpaceRefusal =
    "unsupported pre_tokenizer setting add_prefix_space (a ByteLevel stage that puts a space before "
    "every piece is not reproduced; refusing to mistokenize)";
constexpr std::string_view kGeneralRefusal = "unsupported pre_tokenizer (ByteLevel or byte_fallback)";
constexpr std::string_view kFallbackRefusal =
    "unsupported pre_tokenizer for byte_fallback model (cannot be reproduced; refusing to "
    "mistokenize)";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The split patterns the fast scanner reproduces exactly, by text.  A
// pattern that merely resembles one goes to the general path: the scanner's
// rules are those of these texts, not of their families.
struct FastPattern {
    std::string text;
    FastSplitConfig config;
};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::vector<FastPattern>& fast_patterns() {
    static const std::vector<FastPattern> table = [] {
        const std::string contractions = R"((?i:'s|'t|'re|'ve|'m|'ll|'d))";
        const std::string char_prefix = contractions +
            R"(|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
        const std::string case_split =
            R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+)" + contractions +
            R"(?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*)" + contractions +
            R"(?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
        const std::string uncontracted = replaced(case_split, contractions + "?", "");
        std::vector<FastPattern> t;
        for (const auto& [digits, max_digits] :
             {std::pair<std::string_view, uint8_t>{R"(\p{N}{1,3})", 3}, {R"(\p{N})", 1}, {R"(\p{N}+)", 0}}) {
            t.push_back({replaced(char_prefix, R"(\p{N}{1,3})", digits), {FastPatternKind::char_prefix, 0, max_digits}});
            t.push_back({replaced(case_split, R"(\p{N}{1,3})", digits), {FastPatternKind::case_split, 1, max_digits}});
            t.push_back({replaced(uncontracted, R"(\p{N}{1,3})", digits), {FastPatternKind::case_split, 0, max_digits}});
        }
        return t;
    }();
    return table;
}

// Every character starts a non-empty match of these patterns (each has an
// alternative for letters, numbers, white space and all the rest, and none
// matches empty), so their matches leave no gap between them.
bool covers_every_character(std::string_view regex) {
    if (regex == kDefaultPattern) return true;
    for (const FastPattern& p : fast_patterns())
        if (p.text == regex) return true;
    return false;
}

// The regex text of a Split with a Regex pattern that cuts as an Isolated,
// non-inverted one does.  Removing what lies between the matches of a
// pattern without gaps removes nothing, so the inverted Removed split of
// such a pattern is its Isolated split.
const json::Value* isolated_split_regex(const json::Value& stage) {
    if (!stage.has_type("Split")) return nullptr;
    const json::Value* pattern = stage.find("pattern");
    const json::Value* regex = pattern ? pattern->find("Regex") : nullptr;
    if (!regex || !regex->is_string()) return nullptr;
    const json::Value* invert = stage.find("invert");
    const bool inverted = invert && invert->is_true();
    if (stage.has_string("behavior", "Isolated") && !inverted) return regex;
    if (stage.has_string("behavior", "Removed") && inverted && covers_every_character(regex->as_string()))
        return regex;
    return nullptr;
}

// The `pretokenizers` array of a Sequence, when it has at least one element.
const json::Value* sequence_stages(const json::Value* value) {
    if (!value || !value->has_type("Sequence")) return nullptr;
    const json::Value* list = value->find("pretokenizers");
    return list && list->is_array() && list->size() > 0 ? list : nullptr;
}

bool use_regex_of(const json::Value& byte_level) {
    const json::Value* use_regex = byte_level.find("use_regex");
    return !(use_regex && use_regex->is_bool()) || use_regex->is_true();
}

// A ByteLevel stage that puts a space before every piece changes ids in a
// way none of the splitters reproduces.
bool adds_prefix_space(const json::Value& stage) {
    const json::Value* add = stage.find("add_prefix_space");
    return stage.has_type("ByteLevel") && add && add->is_true();
}

bool has_prefix_space_stage(const json::Value* pre_tokenizer) {
    if (!pre_tokenizer) return false;
    if (adds_prefix_space(*pre_tokenizer)) return true;
    const json::Value* list = pre_tokenizer->has_type("Sequence") ? pre_tokenizer->find("pretokenizers") : nullptr;
    if (!list || !list->is_array()) return false;
    for (size_t i = 0; i < list->size(); ++i)
        if (adds_prefix_space(list->at(i))) return true;
    return false;
}

bool is_isolated_split(const json::Value& stage, std::string_view text) {
    const json::Value* regex = isolated_split_regex(stage);
    return regex && regex->as_string() == text;
}

bool is_cjk_sequence(const json::Value* value) {
    const json::Value* list = sequence_stages(value);
    if (!list || list->size() != 4) return false;
    if (!is_isolated_split(list->at(0), kCjkStage1) || !is_isolated_split(list->at(1), kCjkStage2) ||
        !is_isolated_split(list->at(2), kCjkStage3) || !list->at(3).has_type("ByteLevel"))
        return false;
    const json::Value* use_regex = list->at(3).find("use_regex");
    return use_regex && use_regex->is_bool() && !use_regex->is_true();
}

// Which fast scanner reproduces a Sequence exactly, if any.
bool fast_path_analysis(const json::Value& list, FastSplitConfig& config) {
    size_t splits = 0;
    std::string_view regex;
    bool have_regex = false, individual_digits = false, use_regex = false, byte_level = false;
    bool digits_first = false;  // the Digits stage runs before the Split
    for (size_t i = 0; i < list.size(); ++i) {
        const json::Value& stage = list.at(i);
        const json::Value* type = stage.find("type");
        if (!type || !type->is_string()) return false;
        const std::string_view name = type->as_string();
        // Stages after the ByteLevel one would see the byte-level alphabet
        // instead of the text.
        if (byte_level) return false;
        if (name == "Split") {
            const json::Value* text = isolated_split_regex(stage);
            if (!text) return false;
            ++splits;
            regex = text->as_string();
            have_regex = true;
        } else if (name == "Digits") {
            // Only one-digit pieces are part of a scanner (space_prefix's
            // option); digit runs are left to the general path.
            const json::Value* individual = stage.find("individual_digits");
            if (!individual || !individual->is_true()) return false;
            individual_digits = true;
            digits_first = !have_regex;
        } else if (name == "ByteLevel") {
            byte_level = true;
            use_regex = use_regex_of(stage);
        } else {
            return false;
        }
    }
    if (!byte_level || splits >= 2) return false;
    if (!have_regex && use_regex && individual_digits) {
        config = {FastPatternKind::space_prefix, 1, 0};
        return true;
    }
    if (!have_regex || use_regex) return false;
    // The scanner's one-digit option cuts digits out before the pattern
    // runs; cutting them out of the pattern's pieces differs ("a  1").
    if (individual_digits && !digits_first) return false;
    if (regex == kDefaultPattern) {
        config = {FastPatternKind::space_prefix, uint8_t(individual_digits), 0};
        return true;
    }
    if (individual_digits) return false;
    for (const FastPattern& p : fast_patterns()) {
        if (p.text != regex) continue;
        config = p.config;
        return true;
    }
    return false;
}

// The Digits stage as a pattern.  It classifies by the reference's character
// library, whose Unicode is newer than its regex engine's, so its numbers are
// spelled out rather than left to the engine's \p{N}.
std::string_view digits_pattern(bool individual) {
    static const std::string one = [] {
        std::string out = "[";
        char buf[40];
        const auto numeric = unicode::property_ranges("Numeric");
        for (const unicode::CodeRange& r : *numeric) {
            std::snprintf(buf, sizeof buf, "\\x{%x}-\\x{%x}", r.first, r.last);
            out += buf;
        }
        return out + "]";
    }();
    static const std::string run = one + "+";
    return individual ? one : run;
}

// The split patterns a Sequence stands for, or false when it cannot be
// reproduced by successive Isolated regex splits.
bool sequence_patterns(const json::Value* value, bool byte_fallback, std::vector<std::string_view>& patterns) {
    const json::Value* list = sequence_stages(value);
    if (!list) return false;
    bool byte_level = false;
    for (size_t i = 0; i < list->size(); ++i) {
        const json::Value& stage = list->at(i);
        const json::Value* type = stage.find("type");
        if (!type || !type->is_string()) return false;
        const std::string_view name = type->as_string();
        // Stages after the ByteLevel one would see the byte-level alphabet
        // instead of the text.
        if (byte_level) return false;
        if (name == "Split") {
            const json::Value* regex = isolated_split_regex(stage);
            if (!regex) return false;
            const std::string_view text = regex->as_string();
            for (std::string_view anchor : {"\\A", "\\G", "\\z", "\\Z"})
                if (contains(text, anchor)) return false;
            patterns.push_back(text);
        } else if (name == "Digits") {
            const json::Value* individual = stage.find("individual_digits");
            patterns.push_back(digits_pattern(individual && individual->is_true()));
        } else if (name == "ByteLevel") {
            // Byte-fallback vocabularies do not spell the byte-level alphabet.
            if (byte_fallback) return false;
            // Its own split with the default pattern comes after the stages
            // before it, which is one more pattern in the chain.
            if (use_regex_of(stage)) patterns.push_back(kDefaultPattern);
            byte_level = true;
        } else {
            return false;
        }
    }
    return (byte_level || byte_fallback) && !patterns.empty();
}

bool compile_split_regexes(const std::vector<std::string_view>& texts, std::vector<Regex>& out,
                           std::string& error) {
    std::vector<Regex> compiled(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string engine_error;
        if (!compiled[i].compile(texts[i], engine_error)) {
            error = "cannot compile split regex " + unicode::quoted(texts[i]) + ": " + engine_error;
            return false;
        }
    }
    out = std::move(compiled);
    return true;
}

// The metaspace rewrite replaces the whole pre-tokenizer: with the
// normalizer's rewrite there must be none, otherwise it must be one
// Metaspace stage writing U+2581.
bool check_metaspace_pre_tokenizer(const json::Value* pre_tokenizer, MetaspaceMode metaspace,
                                   SplitterSettings& out, std::string& error) {
    const bool absent = !pre_tokenizer || pre_tokenizer->is_null();
    if (metaspace != MetaspaceMode::pre_tokenizer ? !absent : !pre_tokenizer->has_type("Metaspace")) {
        error = kFallbackRefusal;
        return false;
    }
    if (metaspace != MetaspaceMode::pre_tokenizer) return true;
    const json::Value* replacement = pre_tokenizer->find("replacement");
    if (replacement && !(replacement->is_string() && replacement->as_string() == "\xE2\x96\x81")) {
        error = "unsupported Metaspace replacement " +
                (replacement->is_string() ? unicode::quoted(replacement->as_string()) : std::string("(not a string)")) +
                ": only \"\xE2\x96\x81\" (U+2581) is reproduced";
        return false;
    }
    // The stage cuts before every U+2581 unless `split` is false.
    const json::Value* split = pre_tokenizer->find("split");
    out.metaspace_split_every = !(split && split->is_bool() && !split->is_true());
    // "always" and "first" prefix the text (ordinary encoding has a single
    // first section); "never" does not.  Files older than prepend_scheme say
    // the same with the boolean add_prefix_space.
    const json::Value* scheme = pre_tokenizer->find("prepend_scheme");
    if (scheme) {
        const std::string_view name = scheme->is_string() ? scheme->as_string() : std::string_view();
        if (name != "always" && name != "first" && name != "never") {
            error = "unsupported Metaspace prepend_scheme " +
                    (scheme->is_string() ? unicode::quoted(name) : std::string("(not a string)")) +
                    ": only \"always\", \"first\" and \"never\" are reproduced";
            return false;
        }
        out.metaspace_prefix = name != "never";
    } else if (const json::Value* add = pre_tokenizer->find("add_prefix_space")) {
        out.metaspace_prefix = !(add->is_bool() && !add->is_true());
    }
    return true;
}

}  // namespace

bool recognise_pre_tokenizer(const json::Value* pre_tokenizer, bool byte_fallback,
                             MetaspaceMode metaspace, SplitterSettings& out, std::string& error) {
    out = SplitterSettings{};
    std::vector<std::string_view> patterns;
    if (has_prefix_space_stage(pre_tokenizer)) {
        error = kPrefixSpaceRefusal;
        return false;
    }
    if (byte_fallback) {
        if (metaspace != MetaspaceMode::none) return check_metaspace_pre_tokenizer(pre_tokenizer, metaspace, out, error);
        if (sequence_patterns(pre_tokenizer, true, patterns))
            return compile_split_regexes(patterns, out.split_regexes, error);
        if (!pre_tokenizer || pre_tokenizer->is_null()) return true;
        error = kFallbackRefusal;
        return false;
    }

    if (is_cjk_sequence(pre_tokenizer)) {
        out.cjk_split = true;
        return true;
    }
    if (pre_tokenizer && pre_tokenizer->has_type("ByteLevel") && use_regex_of(*pre_tokenizer)) {
        out.fast_split = {FastPatternKind::space_prefix, 0, 0};
        return true;
    }
    if (const json::Value* list = sequence_stages(pre_tokenizer))
        if (fast_path_analysis(*list, out.fast_split)) return true;
    if (sequence_patterns(pre_tokenizer, false, patterns))
        return compile_split_regexes(patterns, out.split_regexes, error);
    error = kGeneralRefusal;
    return false;
}

void regex_split(const std::vector<Regex>& patterns, std::string_view text, MatchScratch& match,
                 std::vector<ByteSpan>& out, std::vector<ByteSpan>& scratch) {
    out.clear();
    if (text.empty()) return;
    out.push_back({0, text.size()});
    for (const Regex& regex : patterns) {
        scratch.swap(out);
        out.clear();
        for (const ByteSpan span : scratch) {
            const std::string_view slice = text.substr(span.start, span.end - span.start);
            size_t cursor = 0, from = 0, last_end = SIZE_MAX;
            while (from <= slice.size()) {
                size_t ms, me;
                const Regex::Found found = regex.next(slice, from, last_end, match, ms, me);
                if (found != Regex::Found::match) break;
                if (ms == me) {
                    // An empty match cuts too, as the reference's split does.
                    if (cursor < ms) out.push_back({span.start + cursor, span.start + ms});
                    cursor = ms;
                    if (me >= slice.size()) break;
                    from = me + unicode::utf8_len(static_cast<uint8_t>(slice[me]));
                } else {
                    if (cursor < ms) out.push_back({span.start + cursor, span.start + ms});
                    out.push_back({span.start + ms, span.start + me});
                    cursor = from = me;
                }
                last_end = me;
            }
            if (cursor < slice.size()) out.push_back({span.start + cursor, span.end});
        }
    }
}

}  // namespace vantrel
