// Encoding on the general pipeline: the normalizers over the whole text, the
// pre-tokenizer stages over its pieces, the model over each piece.
#include <algorithm>

#include "../encode.h"
#include "../normalizer.h"
#include "../unicode/unicode.h"
#include "classes.h"
#include "lowercase.h"
#include "stages.h"

namespace vantrel {

using namespace pipeline;

namespace {

using Match = Regex::Span;

// The text and its pieces, as spans of it in order.
struct Pieces {
    std::string text;
    std::vector<ByteSpan> spans;
};

size_t char_len(std::string_view text, size_t i) { return unicode::utf8_len(uint8_t(text[i])); }

uint32_t char_at(std::string_view text, size_t i, size_t& len) {
    return unicode::decode_utf8(reinterpret_cast<const uint8_t*>(text.data()) + i, len);
}

// A word character of the Whitespace pre-tokenizer.  Its engine counts the
// joiners in, and the superscript digits and vulgar fractions of Latin-1
// out, unlike the split patterns' \w.
bool is_word_char(uint32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (c == 0x200C || c == 0x200D) return true;
    if (c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE)) return false;
    static const std::span<const unicode::CodeRange> word = *unicode::property_ranges("Word");
    const auto at = std::upper_bound(word.begin(), word.end(), c,
                                     [](uint32_t v, const unicode::CodeRange& r) { return v < r.first; });
    return at != word.begin() && c <= (at - 1)->last;
}

// Whether `c` is of the class a one-character matcher looks for.
bool in_char_class(Matcher matcher, uint32_t c) {
    switch (matcher) {
        case Matcher::number: return unicode::is_numeric(c);
        case Matcher::white_space: return unicode::is_white_space(c);
        default: return is_punctuation(c);
    }
}

// Every match of `pattern` in `subject`, in order.  A regex is iterated as
// the reference does (Regex::find_all): an empty match counts, except where
// the match before it ended.
void find_matches(const Pattern& pattern, std::string_view subject, MatchScratch& scratch,
                  std::vector<Match>& out) {
    out.clear();
    switch (pattern.matcher) {
        case Matcher::regex:
            pattern.regex.find_all(subject, scratch, out);
            return;
        case Matcher::literal: {
            const std::string& lit = pattern.literal;
            if (lit.empty()) return;
            for (size_t at = subject.find(lit); at != std::string_view::npos; at = subject.find(lit, at + lit.size()))
                out.push_back({at, at + lit.size()});
            return;
        }
        case Matcher::words:
            for (size_t i = 0; i < subject.size();) {
                size_t len;
                const uint32_t c = char_at(subject, i, len);
                if (unicode::is_white_space(c)) {
                    i += len;
                    continue;
                }
                const bool word = is_word_char(c);
                const size_t start = i;
                for (i += len; i < subject.size(); i += len) {
                    const uint32_t d = char_at(subject, i, len);
                    if (unicode::is_white_space(d) || is_word_char(d) != word) break;
                }
                out.push_back({start, i});
            }
            return;
        case Matcher::number:
        case Matcher::white_space:
        case Matcher::punctuation:
            for (size_t i = 0; i < subject.size();) {
                size_t len;
                const uint32_t c = char_at(subject, i, len);
                if (in_char_class(pattern.matcher, c)) out.push_back({i, i + len});
                i += len;
            }
            return;
    }
}

// Cuts [0, size) at `matches` (offsets from `base`) as `behavior` keeps
// them; appends the non-empty pieces to `out`.  The text is a row of
// segments, each match and each stretch between two; with `invert` the two
// kinds trade roles.  A segment starts a piece of its own unless the
// behavior joins it to the piece before: a match to the stretch before it
// (MergedWithPrevious), a stretch to the match before it (MergedWithNext),
// a segment to one of its own kind (Contiguous).
void cut(Behavior behavior, bool invert, const std::vector<Match>& matches, size_t base, size_t size,
         std::vector<ByteSpan>& out) {
    const size_t first = out.size();
    bool previous_match = false, any = false;
    const auto segment = [&](size_t s, size_t e, bool is_match) {
        bool join = false;
        switch (behavior) {
            case Behavior::removed:
                if (is_match) return;
                break;
            case Behavior::isolated:
                break;
            case Behavior::merged_with_previous:
                join = is_match && !previous_match;
                break;
            case Behavior::merged_with_next:
                join = !is_match && previous_match;
                break;
            case Behavior::contiguous:
                join = is_match == previous_match;
                break;
        }
        if (join && any) out.back().end = base + e;
        else out.push_back({base + s, base + e});
        previous_match = is_match;
        any = true;
    };
    size_t at = 0;
    for (const Match& m : matches) {
        if (m.start > at) segment(at, m.start, invert);
        segment(m.start, m.end, !invert);
        at = m.end;
    }
    if (at < size) segment(at, size, invert);
    out.erase(std::remove_if(out.begin() + long(first), out.end(), [](const ByteSpan& p) { return p.end == p.start; }),
              out.end());
}

// ------------------------------------------------------------ normalizers

void replace_all(const Pattern& pattern, const std::string& content, const std::string& text, std::string& out,
                 MatchScratch& scratch, std::vector<Match>& matches) {
    find_matches(pattern, text, scratch, matches);
    out.clear();
    size_t at = 0;
    for (const Match& m : matches) {
        out.append(text, at, m.start - at);
        out += content;
        at = m.end;
    }
    out.append(text, at, std::string::npos);
}

// Applies one normalizer to `text`, using `out` as the other buffer.
void normalize(const NormalizerStage& stage, std::string& text, std::string& out, MatchScratch& scratch,
               std::vector<Match>& matches) {
    out.clear();
    switch (stage.kind) {
        case NormalizerKind::normal_form: {
            const std::string_view done = normalize_text(stage.form, text, out);
            if (done.data() != out.data()) return;  // already in the form
            break;
        }
        case NormalizerKind::lowercase:
            for (size_t i = 0; i < text.size();) {
                const uint8_t b = uint8_t(text[i]);
                if (b < 0x80) {
                    out += char(b >= 'A' && b <= 'Z' ? b + 32 : b);
                    ++i;
                    continue;
                }
                size_t len;
                append_lowercase(char_at(text, i, len), out);
                i += len;
            }
            break;
        case NormalizerKind::strip: {
            size_t begin = 0, end = text.size();
            size_t len;
            while (stage.left && begin < end && unicode::is_white_space(char_at(text, begin, len))) begin += len;
            while (stage.right && end > begin) {
                size_t last = end - 1;
                while ((uint8_t(text[last]) & 0xC0) == 0x80) --last;
                if (!unicode::is_white_space(char_at(text, last, len))) break;
                end = last;
            }
            out.assign(text, begin, end - begin);
            break;
        }
        case NormalizerKind::strip_accents:
            for (size_t i = 0; i < text.size();) {
                size_t len;
                if (!is_accent_mark(char_at(text, i, len))) out.append(text, i, len);
                i += len;
            }
            break;
        case NormalizerKind::replace:
            if (text.empty()) return;  // an empty text has nothing to replace, not even an empty match
            replace_all(stage.pattern, stage.content, text, out, scratch, matches);
            break;
        case NormalizerKind::prepend:
            if (text.empty()) return;
            out = stage.content + text;
            break;
    }
    text.swap(out);
}

// --------------------------------------------------------- pre-tokenizers

void append_alphabet(std::string_view bytes, std::string& out) {
    for (const char b : bytes) unicode::append_utf8(out, alphabet_char(uint8_t(b)));
}

// One stage from `in` into `out` (cleared first); a split takes over the
// text of `in`, which it only cuts.
void pre_tokenize(const PreTokenizerStage& stage, Pieces& in, Pieces& out, bool first_section,
                  MatchScratch& scratch, std::vector<Match>& matches, std::string& piece) {
    out.spans.clear();
    if (stage.kind == PreTokenizerKind::split) {
        out.text.swap(in.text);
        for (const ByteSpan& s : in.spans) {
            find_matches(stage.pattern, std::string_view(out.text).substr(s.start, s.end - s.start), scratch, matches);
            cut(stage.behavior, stage.invert, matches, s.start, s.end - s.start, out.spans);
        }
        return;
    }
    out.text.clear();
    std::vector<ByteSpan> cuts;
    for (size_t k = 0; k < in.spans.size(); ++k) {
        const ByteSpan s = in.spans[k];
        const std::string_view slice = std::string_view(in.text).substr(s.start, s.end - s.start);
        piece.clear();
        cuts.clear();
        if (stage.kind == PreTokenizerKind::byte_level) {
            if (stage.add_prefix_space && slice[0] != ' ') piece += ' ';
            piece += slice;
            if (stage.use_regex) {
                find_matches(stage.pattern, piece, scratch, matches);
                cut(Behavior::isolated, false, matches, 0, piece.size(), cuts);
            } else {
                cuts.push_back({0, piece.size()});
            }
            for (const ByteSpan& c : cuts) {
                const size_t start = out.text.size();
                const std::string_view bytes = std::string_view(piece).substr(c.start, c.end - c.start);
                if (stage.to_alphabet) append_alphabet(bytes, out.text);
                else out.text += bytes;
                out.spans.push_back({start, out.text.size()});
            }
            continue;
        }
        // Metaspace: spaces become the replacement, which may also go in front.
        const std::string& repl = stage.replacement;
        const bool prefix = stage.prepend == Prepend::always || (stage.prepend == Prepend::first && k == 0 &&
                                                                 s.start == 0 && first_section);
        for (const char c : slice) {
            if (c == ' ') piece += repl;
            else piece += c;
        }
        if (prefix && !std::string_view(piece).starts_with(repl)) piece.insert(0, repl);
        const size_t base = out.text.size();
        out.text += piece;
        if (!stage.split_pieces) {
            out.spans.push_back({base, out.text.size()});
            continue;
        }
        Pattern at_replacement;
        at_replacement.literal = repl;
        find_matches(at_replacement, piece, scratch, matches);
        cut(Behavior::merged_with_next, false, matches, base, piece.size(), out.spans);
    }
}

// ------------------------------------------------------------------ model

uint32_t token_id(const Pipeline& p, const std::string& s) {
    const auto it = p.token_ids.find(s);
    return it == p.token_ids.end() ? kNone : it->second;
}

// The model on one piece spelled as the vocabulary spells it: each
// character a symbol (with the affixes at its place), unknown ones as their
// byte tokens or unk, then the merges.
void encode_characters(const TokenizerModel& model, const Pipeline& p, std::string_view piece, MergeMode mode,
                       MergeScratch& scratch, std::string& key) {
    if (p.ignore_merges) {
        key.assign(piece);
        const uint32_t whole = token_id(p, key);
        if (whole != kNone) {
            scratch.output.push_back(whole);
            return;
        }
    }
    std::vector<uint32_t>& symbols = scratch.symbols;
    symbols.clear();
    bool after_unk = false;
    for (size_t i = 0; i < piece.size();) {
        const size_t len = char_len(piece, i);
        key.clear();
        if (i > 0) key += p.prefix;
        key.append(piece, i, len);
        if (i + len == piece.size()) key += p.suffix;
        uint32_t id = token_id(p, key);
        if (id == kNone && p.byte_fallback) {
            bool all = true;
            for (size_t k = i; k < i + len; ++k) all &= p.byte_tokens[uint8_t(piece[k])] != kNone;
            if (all) {
                for (size_t k = i; k < i + len; ++k) symbols.push_back(p.byte_tokens[uint8_t(piece[k])]);
                after_unk = false;
                i += len;
                continue;
            }
        }
        if (id != kNone) {
            symbols.push_back(id);
            after_unk = false;
        } else if (p.unk != kNone && !(p.fuse_unk && after_unk)) {
            symbols.push_back(p.unk);
            after_unk = true;
        }
        i += len;
    }
    merge_symbols(model, scratch, mode);
}

// A piece of bytes through the byte-level merger.
void encode_bytes(const TokenizerModel& model, std::string_view piece, MergeMode mode, MergeScratch& scratch) {
    const uint32_t id = lookup_whole(model, piece);
    if (id != kNone) scratch.output.push_back(id);
    else encode_piece_merged(model, scratch, piece, mode);
}

}  // namespace

std::string pipeline_normalize(const Pipeline& p, std::string_view text) {
    // Match data and the JIT stack cost more to make than a short text to split.
    thread_local MatchScratch match;
    std::vector<Match> matches;
    std::string out(text), next;
    for (const NormalizerStage& stage : p.normalizers) normalize(stage, out, next, match, matches);
    return out;
}

void pipeline_encode(const TokenizerModel& model, std::string_view text, bool first_section, MergeMode mode,
                     MergeScratch& scratch) {
    pipeline_encode_normalized(model, pipeline_normalize(*model.pipeline, text), first_section, mode, scratch);
}

void pipeline_encode_normalized(const TokenizerModel& model, std::string_view text, bool first_section,
                                MergeMode mode, MergeScratch& scratch) {
    const Pipeline& p = *model.pipeline;
    thread_local MatchScratch match;
    std::vector<Match> matches;
    Pieces pieces, next;
    pieces.text.assign(text);
    if (pieces.text.empty()) return;
    pieces.spans.push_back({0, pieces.text.size()});
    std::string buffer;
    for (const PreTokenizerStage& stage : p.pre_tokenizers) {
        pre_tokenize(stage, pieces, next, first_section, match, matches, buffer);
        std::swap(pieces, next);
    }
    // Pieces for the byte merger are still spelled in the alphabet when a
    // stage after the last ByteLevel one needed them so.
    const auto last = std::find_if(p.pre_tokenizers.rbegin(), p.pre_tokenizers.rend(),
                                   [](const PreTokenizerStage& s) { return s.kind == PreTokenizerKind::byte_level; });
    const bool spelled = last != p.pre_tokenizers.rend() && last->to_alphabet;
    for (const ByteSpan& s : pieces.spans) {
        const std::string_view piece = std::string_view(pieces.text).substr(s.start, s.end - s.start);
        if (!p.byte_pieces) {
            encode_characters(model, p, piece, mode, scratch, buffer);
        } else if (!spelled) {
            encode_bytes(model, piece, mode, scratch);
        } else {
            buffer.clear();
            for (size_t i = 0; i < piece.size();) {
                size_t len;
                const int b = alphabet_byte(char_at(piece, i, len));
                buffer += char(b);
                i += len;
            }
            encode_bytes(model, buffer, mode, scratch);
        }
    }
}

}  // namespace vantrel
