// Encoding on the general pipeline: the normalizers over the whole text, the
// pre-tokenizer stages over its pieces, the model over each piece.
#include <algorithm>
#include <array>
#include <cstring>

#include "../encode.h"
#include "../kept_buffers.h"
#include "../normalizer.h"
#include "../pretok/block.h"
#include "../pretok/pretok.h"
#include "../unicode/unicode.h"
#include "classes.h"
#include "lowercase.h"
#include "stages.h"
#include "word_cache.h"

namespace vantrel {

using namespace pipeline;

namespace {

using Match = Regex::Span;

// The text and its pieces, as spans of it in order; with offsets, the
// Origin of each byte of the text.
struct Pieces {
    std::string text;
    std::vector<ByteSpan> spans;
    std::vector<Origin> origins;
};

// How a normalizer made its output, as realign reads it; NoSources keeps
// nothing, for encoding without offsets.
struct NoSources {
    static constexpr bool kept = false;
    void own(size_t) {}
    void own_all(std::string_view, size_t, size_t) {}
    void added(size_t = 1, uint32_t = kInserted) {}
};

struct Sources {
    static constexpr bool kept = true;
    std::vector<uint32_t> list;
    void own(size_t at) { list.push_back(uint32_t(at)); }
    // Each character of text[from, to) in its own place.
    void own_all(std::string_view text, size_t from, size_t to) {
        for (size_t i = from; i < to; i += unicode::utf8_len(uint8_t(text[i]))) own(i);
    }
    void added(size_t count = 1, uint32_t how = kInserted) { list.insert(list.end(), count, how); }
};

size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (const char c : s) n += (uint8_t(c) & 0xC0) != 0x80;
    return n;
}

uint32_t char_at(std::string_view text, size_t i, size_t& len) {
    return unicode::decode_utf8(reinterpret_cast<const uint8_t*>(text.data()) + i, len);
}

bool in_ranges(std::span<const unicode::CodeRange> ranges, uint32_t c) {
    const auto at = std::upper_bound(ranges.begin(), ranges.end(), c,
                                     [](uint32_t v, const unicode::CodeRange& r) { return v < r.first; });
    return at != ranges.begin() && c <= (at - 1)->last;
}

// Sets `bit` in t[c] for every c below t.size() for which in_ranges holds,
// range by range instead of a search for each c.
void mark_in_ranges(std::vector<uint8_t>& t, std::span<const unicode::CodeRange> ranges, uint8_t bit) {
    for (const unicode::CodeRange& r : ranges)
        for (uint32_t c = r.first; c <= r.last && c < t.size(); ++c) t[c] |= bit;
}

std::span<const unicode::CodeRange> word_ranges() {
    static const std::span<const unicode::CodeRange> word = *unicode::property_ranges("Word");
    return word;
}

// Where a word character of the Whitespace pre-tokenizer is not one of the
// Word property: ASCII, by its own rule; its engine counts the joiners in,
// and the superscript digits and vulgar fractions of Latin-1 out, unlike
// the split patterns' \w.  1 or 0 there, -1 elsewhere.
int word_char_exception(uint32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (c == 0x200C || c == 0x200D) return 1;
    if (c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE)) return 0;
    return -1;
}

bool is_word_char(uint32_t c) {
    const int exception = word_char_exception(c);
    return exception >= 0 ? exception == 1 : in_ranges(word_ranges(), c);
}

// The classes the stages ask about, one bit each.
enum : uint8_t { kNumber = 1, kWhiteSpace = 2, kPunctuation = 4, kWord = 8 };

// The classes of `c` among `wanted`.
uint8_t classes_of(uint32_t c, uint8_t wanted) {
    uint8_t out = 0;
    if ((wanted & kNumber) && unicode::is_numeric(c)) out |= kNumber;
    if ((wanted & kWhiteSpace) && unicode::is_white_space(c)) out |= kWhiteSpace;
    if ((wanted & kPunctuation) && is_punctuation(c)) out |= kPunctuation;
    if ((wanted & kWord) && is_word_char(c)) out |= kWord;
    return out;
}

// Most text is ASCII, where a table read replaces the range searches; the
// table is made by those same functions, so it cannot disagree with them.
const std::array<uint8_t, 128> kAsciiClasses = [] {
    std::array<uint8_t, 128> t{};
    for (uint32_t c = 0; c < 128; ++c) t[c] = classes_of(c, 0xFF);
    return t;
}();

// The rest of the Basic Multilingual Plane (64 KiB, made on first use from
// the ranges that the classifying functions search), where all but a few
// scripts live.  A text in one call pays for it in a fresh process, so it
// is marked range by range: a search for each character and class cost
// ~15 M instructions, a tenth of a 1.5 MB text's encoding.
const uint8_t* bmp_classes() {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(0x10000);
        mark_in_ranges(t, word_ranges(), kWord);
        mark_in_ranges(t, *unicode::property_ranges("Numeric"), kNumber);
        mark_in_ranges(t, *unicode::property_ranges("White_Space"), kWhiteSpace);
        mark_punctuation(t, kPunctuation);
        for (uint32_t c = 0; c < 0x10000; ++c) {
            const int exception = word_char_exception(c);
            if (exception >= 0) t[c] = uint8_t((t[c] & ~kWord) | (exception ? kWord : 0));
        }
        return t;
    }();
    return table.data();
}

// The classes among `wanted` of the character at text[i], whose length
// goes to `len`.
inline uint8_t classes_at(std::string_view text, size_t i, size_t& len, uint8_t wanted) {
    const uint8_t b = uint8_t(text[i]);
    if (b < 0x80) {
        len = 1;
        return kAsciiClasses[b] & wanted;
    }
    const uint32_t c = char_at(text, i, len);
    return (c < 0x10000 ? bmp_classes()[c] : classes_of(c, wanted)) & wanted;
}

bool is_class(Matcher matcher) {
    return matcher == Matcher::number || matcher == Matcher::white_space || matcher == Matcher::punctuation;
}

uint8_t class_bit(Matcher matcher) {
    switch (matcher) {
        case Matcher::number: return kNumber;
        case Matcher::white_space: return kWhiteSpace;
        default: return kPunctuation;
    }
}

// The classes of the regex engine's \p{L}, \p{N} and \s, as the pattern
// translation spells them (the same property tables), for the scanner of
// kLettersNumbersOthers.
enum : uint8_t { kEngineLetter = 1, kEngineNumber = 2, kEngineSpace = 4 };

struct EngineRanges {
    std::span<const unicode::CodeRange> letter, number, space;
};

const EngineRanges& engine_ranges() {
    static const EngineRanges r{*unicode::property_ranges("L"), *unicode::property_ranges("N"),
                                *unicode::property_ranges("White_Space")};
    return r;
}

uint8_t engine_classes_of(uint32_t c) {
    const EngineRanges& r = engine_ranges();
    return (in_ranges(r.letter, c) ? kEngineLetter : 0) | (in_ranges(r.number, c) ? kEngineNumber : 0) |
           (in_ranges(r.space, c) ? kEngineSpace : 0);
}

// The Basic Multilingual Plane by table (64 KiB, each class in one pass),
// the rest by search.  Inlined into the scanner's loops, where GCC had
// stopped doing it as this file grew (a call a character).
[[gnu::always_inline]] inline uint8_t engine_classes_at(std::string_view text, size_t i, size_t& len) {
    static const std::vector<uint8_t> bmp = [] {
        std::vector<uint8_t> t(0x10000);
        const EngineRanges& r = engine_ranges();
        mark_in_ranges(t, r.letter, kEngineLetter);
        mark_in_ranges(t, r.number, kEngineNumber);
        mark_in_ranges(t, r.space, kEngineSpace);
        return t;
    }();
    if (uint8_t(text[i]) < 0x80) {
        len = 1;
        return bmp[uint8_t(text[i])];
    }
    const uint32_t c = char_at(text, i, len);
    return c < 0x10000 ? bmp[c] : engine_classes_of(c);
}

// The matches of kLettersNumbersOthers: at each place the first alternative
// that matches, in the pattern's order: the two markers, the contractions,
// a run of letters, one number, a run of what is none of the three; white
// space starts no match.  The literals all start with a character of the
// last class, so only there are they tried.
void letters_numbers_others(std::string_view subject, std::vector<Match>& out) {
    static constexpr std::string_view kLiterals[] = {"<|startoftext|>", "<|endoftext|>", "'s", "'t", "'re",
                                                     "'ve", "'m", "'ll", "'d"};
    for (size_t i = 0; i < subject.size();) {
        size_t len;
        const uint8_t c = engine_classes_at(subject, i, len);
        const size_t start = i;
        i += len;
        if (c & kEngineSpace) continue;
        if (c & kEngineLetter) {
            while (i < subject.size() && (engine_classes_at(subject, i, len) & kEngineLetter)) i += len;
        } else if (!(c & kEngineNumber)) {
            const std::string_view rest = subject.substr(start);
            const auto literal = std::find_if(std::begin(kLiterals), std::end(kLiterals),
                                              [&](std::string_view l) { return rest.starts_with(l); });
            if (literal != std::end(kLiterals)) {
                i = start + literal->size();
            } else {
                while (i < subject.size() && !engine_classes_at(subject, i, len)) i += len;
            }
        }
        out.push_back({start, i});
    }
}

// The classes of each character of a text in turn, the table of the plane
// fetched once a text, and only for a text with characters outside ASCII
// (pure ASCII text does not make it).  Inlined into the scanners' loops: a
// CJK word is hundreds of characters of three bytes.
class ClassReader {
public:
    [[gnu::always_inline]] uint8_t at(const uint8_t* p, size_t& len) {
        const uint8_t b = p[0];
        if (b < 0x80) {
            len = 1;
            return kAsciiClasses[b];
        }
        if (!bmp_) bmp_ = bmp_classes();
        const uint32_t c = unicode::decode_utf8(p, len);
        return c < 0x10000 ? bmp_[c] : classes_of(c, kNumber | kWhiteSpace | kPunctuation | kWord);
    }

private:
    const uint8_t* bmp_ = nullptr;
};

// The end of the Whitespace piece that starts at subject[i] (a character
// of class `c`, not white space): a run of word characters or a run of
// characters that are neither word nor white space.
size_t word_run_end(std::string_view subject, size_t i, size_t len, uint8_t c) {
    constexpr uint8_t kWanted = kWhiteSpace | kWord;
    const uint8_t same = c & kWord;
    ClassReader classes;
    const auto* p = reinterpret_cast<const uint8_t*>(subject.data());
    const size_t n = subject.size();
    for (i += len; i < n; i += len)
        if ((classes.at(p + i, len) & kWanted) != same) break;
    return i;
}

// Masks of 64 bytes of text, bit j for byte j: ASCII word characters,
// ASCII white space, bytes outside ASCII (which fall in no range).
struct AsciiMasks {
    uint64_t word, space, high;
};

AsciiMasks ascii_masks(const char* p) {
    const blocks::Lanes lanes(reinterpret_cast<const uint8_t*>(p));
    return {lanes.in_range('a', 26, 0x20) | lanes.in_range('0', 10) | lanes.equal('_'), lanes.space(), lanes.high()};
}

// The matches of the Whitespace pre-tokenizer (\w+|[^\w\s]+ with its own
// classes).  Stretches of ASCII go 64 bytes at a time: a run that ends
// inside the block, before any byte outside ASCII, is cut from its masks;
// any other piece goes to the per-character scanner.  A block starts only
// where the next 8 bytes are ASCII: in other scripts the ASCII between two
// words is a space or a sign, too little for the masks to pay.
template <class Span>
void words(std::string_view subject, size_t base, std::vector<Span>& out) {
    const size_t n = subject.size();
    for (size_t i = 0; i < n;) {
        uint64_t ahead;
        if (n - i >= 64 && (std::memcpy(&ahead, subject.data() + i, 8), (ahead & 0x8080808080808080ull) == 0)) {
            const AsciiMasks m = ascii_masks(subject.data() + i);
            const uint64_t other = ~(m.word | m.space | m.high);
            unsigned j = 0;
            for (;;) {
                const uint64_t start = ~m.space & (~uint64_t(0) << j);
                if (start == 0) {
                    j = 64;
                    break;
                }
                j = unsigned(__builtin_ctzll(start));
                if (m.high >> j & 1) break;
                const uint64_t ends = ~(m.word >> j & 1 ? m.word : other) & (~uint64_t(0) << j);
                if (ends == 0) break;  // the run goes on into the next block
                const unsigned e = unsigned(__builtin_ctzll(ends));
                if (m.high >> e & 1) break;  // and may go on with a character outside ASCII
                out.push_back({base + i + j, base + i + e});
                j = e;
            }
            i += j;
            if (j == 64) continue;
        }
        size_t len;
        const uint8_t c = classes_at(subject, i, len, kWhiteSpace | kWord);
        if (c & kWhiteSpace) {
            i += len;
            continue;
        }
        const size_t end = word_run_end(subject, i, len, c);
        out.push_back({base + i, base + end});
        i = end;
    }
}

// The pieces of a split on a class of single characters that keeps
// neighbours of one kind together (Contiguous, as Punctuation's and
// Digits' defaults are): each maximal run of characters of class `bit` and
// each of the others, as spans from `base` appended to `out`.  The matches
// (a character each) and their cut cost twice this one pass.
void class_runs(uint8_t bit, std::string_view subject, size_t base, std::vector<ByteSpan>& out) {
    ClassReader classes;
    const auto* p = reinterpret_cast<const uint8_t*>(subject.data());
    size_t start = 0, len;
    bool in_class = false;
    for (size_t i = 0; i < subject.size(); i += len) {
        const bool c = (classes.at(p + i, len) & bit) != 0;
        if (c != in_class && i > 0) {
            out.push_back({base + start, base + i});
            start = i;
        }
        in_class = c;
    }
    if (!subject.empty()) out.push_back({base + start, base + subject.size()});
}

// Every occurrence of `lit` in `subject`, in order, none overlapping.
void find_literal(std::string_view lit, std::string_view subject, std::vector<Match>& out) {
    out.clear();
    if (lit.empty()) return;
    for (size_t at = subject.find(lit); at != std::string_view::npos; at = subject.find(lit, at + lit.size()))
        out.push_back({at, at + lit.size()});
}

// Every match of `pattern` in `subject`, in order.  A regex is iterated as
// the reference does (Regex::find_all): an empty match counts, except where
// the match before it ended.
void find_matches(const Pattern& pattern, std::string_view subject, MatchScratch& scratch,
                  std::vector<Match>& out) {
    out.clear();
    switch (pattern.matcher) {
        case Matcher::regex:
            if (pattern.first_bytes_known &&
                std::none_of(subject.begin(), subject.end(), [&](char b) { return pattern.first_bytes[uint8_t(b)]; }))
                return;
            pattern.regex.find_all(subject, scratch, out);
            return;
        case Matcher::literal:
            find_literal(pattern.literal, subject, out);
            return;
        case Matcher::words:
            words(subject, 0, out);
            return;
        case Matcher::letters_numbers_others:
            letters_numbers_others(subject, out);
            return;
        case Matcher::white_space_runs:
            for (size_t i = 0; i < subject.size();) {
                size_t len;
                if (!classes_at(subject, i, len, kWhiteSpace)) {
                    i += len;
                    continue;
                }
                const size_t start = i;
                for (i += len; i < subject.size() && classes_at(subject, i, len, kWhiteSpace); i += len) {
                }
                out.push_back({start, i});
            }
            return;
        case Matcher::number:
        case Matcher::white_space:
        case Matcher::punctuation: {
            const uint8_t bit = class_bit(pattern.matcher);
            for (size_t i = 0; i < subject.size();) {
                size_t len;
                if (classes_at(subject, i, len, bit)) out.push_back({i, i + len});
                i += len;
            }
            return;
        }
    }
}

// The classes of each byte's character in the byte-level alphabet, among
// those that a class of single characters asks about.
const std::array<uint8_t, 256>& alphabet_classes() {
    static const std::array<uint8_t, 256> t = [] {
        std::array<uint8_t, 256> out{};
        for (int b = 0; b < 256; ++b) out[b] = classes_of(alphabet_char(uint8_t(b)), kNumber | kWhiteSpace | kPunctuation);
        return out;
    }();
    return t;
}

// Whether the matches of `pattern` in the alphabet spelling of `bytes`, one
// character a byte, can be told from the bytes: a class of single
// characters judges each byte's character, and a regex none of whose
// matches can start in that spelling has none.
bool matches_known_in_bytes(const Pattern& pattern, std::string_view bytes) {
    switch (pattern.matcher) {
        case Matcher::number:
        case Matcher::white_space:
        case Matcher::punctuation: return true;
        case Matcher::regex:
            return pattern.first_bytes_known && std::none_of(bytes.begin(), bytes.end(), [&](char b) {
                       return pattern.spelled_first_bytes[uint8_t(b)];
                   });
        default: return false;
    }
}

// find_matches in the alphabet spelling of `bytes`, as spans of the bytes,
// where matches_known_in_bytes holds.
void find_matches_in_bytes(const Pattern& pattern, std::string_view bytes, std::vector<Match>& out) {
    out.clear();
    if (pattern.matcher == Matcher::regex) return;
    const uint8_t bit = class_bit(pattern.matcher);
    const std::array<uint8_t, 256>& classes = alphabet_classes();
    for (size_t i = 0; i < bytes.size(); ++i)
        if (classes[uint8_t(bytes[i])] & bit) out.push_back({i, i + 1});
}

// The ByteLevel stage's own split, whose pattern is the one the
// hand-written scanner of the fast path reproduces (space_prefix, no digit
// option): its pieces, as spans of `text`, appended to `out`.
void byte_level_pieces(std::string_view text, std::vector<ByteSpan>& out) {
    constexpr FastSplitConfig kByteLevelSplit{FastPatternKind::space_prefix, 0, 0};
    constexpr size_t kRun = 64;
    size_t ends[kRun];
    for (size_t at = 0; at < text.size();) {
        const size_t n = next_piece_ends(kByteLevelSplit, text, at, ends, kRun);
        for (size_t k = 0; k < n; ++k) {
            out.push_back({at, ends[k]});
            at = ends[k];
        }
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
    if (behavior == Behavior::removed && invert) {  // the matches alone (Whitespace, most inverted splits)
        for (const Match& m : matches)
            if (m.end > m.start) out.push_back({base + m.start, base + m.end});
        return;
    }
    if (matches.empty()) {  // one stretch: most pieces, at the stages after the first
        if (size > 0) out.push_back({base, base + size});
        return;
    }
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

// A replacement takes the place of the last character of its match (the
// ones before it are dropped) and its further characters are added after
// it, as the reference aligns them.
template <class Track>
void replace_all(const Pattern& pattern, const std::string& content, const std::string& text, std::string& out,
                 MatchScratch& scratch, std::vector<Match>& matches, Track& track) {
    find_matches(pattern, text, scratch, matches);
    out.clear();
    size_t at = 0;
    const size_t content_chars = Track::kept ? count_chars(content) : 0;
    for (const Match& m : matches) {
        out.append(text, at, m.start - at);
        out += content;
        track.own_all(text, at, m.start);
        if (content_chars > 0 && m.end > m.start) {
            size_t last = m.end - 1;
            while ((uint8_t(text[last]) & 0xC0) == 0x80) --last;
            track.own(last);
            track.added(content_chars - 1);
        } else {
            // An empty match at the start stands for no character.
            track.added(content_chars, m.end == 0 ? kInsertedEmpty : kInserted);
        }
        at = m.end;
    }
    out.append(text, at, std::string::npos);
    track.own_all(text, at, text.size());
}

// Applies one normalizer to `text`, using `out` as the other buffer, and
// tells `track` how; false when the text stays as it is.
template <class Track>
bool normalize(const NormalizerStage& stage, std::string& text, std::string& out, MatchScratch& scratch,
               std::vector<Match>& matches, Track& track) {
    out.clear();
    switch (stage.kind) {
        case NormalizerKind::normal_form: {
            if constexpr (Track::kept) {
                if (!normalize_text_sources(stage.form, text, out, track.list)) return false;
                break;
            }
            const std::string_view done = normalize_text(stage.form, text, out);
            if (done.data() != out.data()) return false;  // already in the form
            break;
        }
        case NormalizerKind::lowercase:
            out.reserve(text.size());
            for (size_t i = 0; i < text.size();) {
                if (uint8_t(text[i]) < 0x80) {
                    // An ASCII run at once: each of its characters maps to one.
                    const size_t start = i, from = out.size();
                    while (i < text.size() && uint8_t(text[i]) < 0x80) ++i;
                    out.append(text, start, i - start);
                    for (size_t k = from; k < out.size(); ++k) out[k] = char(out[k] + 32 * (out[k] >= 'A' && out[k] <= 'Z'));
                    track.own_all(text, start, i);
                    continue;
                }
                // A run outside ASCII that lowercasing keeps (all of CJK) at once.
                const size_t start = i;
                size_t len;
                for (const std::bitset<0x10000>& changes = bmp_lowercase_changes();
                     i < text.size() && uint8_t(text[i]) >= 0x80; i += len) {
                    const uint32_t c = char_at(text, i, len);
                    if (c >= 0x10000 || changes[c]) break;
                    track.own(i);
                }
                if (i > start) {
                    out.append(text, start, i - start);
                    continue;
                }
                track.own(i);
                const size_t before = out.size();
                append_lowercase(char_at(text, i, len), out);
                if constexpr (Track::kept) track.added(count_chars(std::string_view(out).substr(before)) - 1);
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
            track.own_all(text, begin, end);
            break;
        }
        case NormalizerKind::strip_accents:
            for (size_t i = 0; i < text.size();) {
                size_t len;
                if (!is_accent_mark(char_at(text, i, len))) {
                    out.append(text, i, len);
                    track.own(i);
                }
                i += len;
            }
            break;
        case NormalizerKind::replace:
            if (text.empty()) return false;  // an empty text has nothing to replace, not even an empty match
            replace_all(stage.pattern, stage.content, text, out, scratch, matches, track);
            break;
        case NormalizerKind::prepend:
            if (text.empty()) return false;
            out = stage.content + text;
            if constexpr (Track::kept) track.added(count_chars(stage.content));
            track.own_all(text, 0, text.size());
            break;
    }
    text.swap(out);
    return true;
}

// --------------------------------------------------------- pre-tokenizers

// Each byte's alphabet character in UTF-8: the alphabet ends at U+0143, so
// one or two bytes.
struct AlphabetSpelling {
    uint8_t length;
    char utf8[2];
};

const std::array<AlphabetSpelling, 256> kAlphabetUtf8 = [] {
    std::array<AlphabetSpelling, 256> t{};
    for (int b = 0; b < 256; ++b) {
        std::string s;
        unicode::append_utf8(s, alphabet_char(uint8_t(b)));
        t[b].length = uint8_t(std::min<size_t>(s.size(), 2));
        std::copy(s.begin(), s.begin() + t[b].length, t[b].utf8);
    }
    return t;
}();

// Appends the alphabet spelling of `bytes`, whose origins start at `from`
// (Track), each character with the origin of its byte.
template <bool Track>
void append_alphabet(std::string_view bytes, std::string& out, const Origin* from, std::vector<Origin>& origins) {
    // Room for two bytes each, written through a pointer, then cut to size.
    const size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    char* o = out.data() + at;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const AlphabetSpelling& a = kAlphabetUtf8[uint8_t(bytes[i])];
        o[0] = a.utf8[0];
        o[1] = a.utf8[1];
        o += a.length;
        if constexpr (Track) origins.insert(origins.end(), a.length, from[i]);
    }
    out.resize(size_t(o - out.data()));
}

// One stage from `in` into `out` (cleared first); a split takes over the
// text of `in`, which it only cuts.  With Track the origins of the text
// follow it: a byte a stage writes for a byte of its input has that byte's
// origin, and a prefix it adds the origin of the piece's first byte.
// Without `spell` a ByteLevel stage leaves its pieces' bytes as they are.
template <bool Track>
void pre_tokenize(const PreTokenizerStage& stage, Pieces& in, Pieces& out, bool first_section,
                  MatchScratch& scratch, std::vector<Match>& matches, std::string& piece,
                  std::vector<Origin>& piece_origins, std::vector<ByteSpan>& cuts, bool spell) {
    out.spans.clear();
    if (stage.kind == PreTokenizerKind::split) {
        out.text.swap(in.text);
        if constexpr (Track) out.origins.swap(in.origins);
        // A whole file in one call: room for the pieces of most text at
        // once (pages not written cost nothing) instead of doubling to it.
        out.spans.reserve(out.text.size() / 4 + 16);
        // Whitespace's matches are its pieces, written as they are found.
        const bool matches_are_pieces =
            stage.pattern.matcher == Matcher::words && stage.behavior == Behavior::removed && stage.invert;
        // A class split that joins neighbours of a kind cuts where the
        // class changes, whichever kind it inverts.
        const bool runs = stage.behavior == Behavior::contiguous && is_class(stage.pattern.matcher);
        for (const ByteSpan& s : in.spans) {
            const std::string_view slice = std::string_view(out.text).substr(s.start, s.end - s.start);
            if (matches_are_pieces) {
                words(slice, s.start, out.spans);
                continue;
            }
            if (runs) {
                class_runs(class_bit(stage.pattern.matcher), slice, s.start, out.spans);
                continue;
            }
            find_matches(stage.pattern, slice, scratch, matches);
            cut(stage.behavior, stage.invert, matches, s.start, s.end - s.start, out.spans);
        }
        return;
    }
    out.text.clear();
    out.origins.clear();
    for (size_t k = 0; k < in.spans.size(); ++k) {
        const ByteSpan s = in.spans[k];
        const std::string_view slice = std::string_view(in.text).substr(s.start, s.end - s.start);
        const Origin* slice_origins = Track ? in.origins.data() + s.start : nullptr;
        piece.clear();
        piece_origins.clear();
        cuts.clear();
        if (stage.kind == PreTokenizerKind::byte_level) {
            // The stage's input as it is, unless a space goes in front.
            std::string_view source = slice;
            const Origin* source_origins = slice_origins;
            if (stage.add_prefix_space && slice[0] != ' ') {
                piece += ' ';
                piece += slice;
                source = piece;
                if constexpr (Track) {
                    piece_origins.push_back(slice_origins[0]);
                    piece_origins.insert(piece_origins.end(), slice_origins, slice_origins + slice.size());
                    source_origins = piece_origins.data();
                }
            }
            if (stage.use_regex) {
                byte_level_pieces(source, cuts);
            } else {
                cuts.push_back({0, source.size()});
            }
            for (const ByteSpan& c : cuts) {
                const size_t start = out.text.size();
                const std::string_view bytes = source.substr(c.start, c.end - c.start);
                if (stage.to_alphabet && spell) {
                    append_alphabet<Track>(bytes, out.text, Track ? source_origins + c.start : nullptr, out.origins);
                } else {
                    out.text += bytes;
                    if constexpr (Track)
                        out.origins.insert(out.origins.end(), source_origins + c.start, source_origins + c.end);
                }
                out.spans.push_back({start, out.text.size()});
            }
            continue;
        }
        // Metaspace: spaces become the replacement, which may also go in front.
        const std::string& repl = stage.replacement;
        const bool prefix = stage.prepend == Prepend::always || (stage.prepend == Prepend::first && k == 0 &&
                                                                 s.start == 0 && first_section);
        for (size_t i = 0; i < slice.size(); ++i) {
            const bool space = slice[i] == ' ';
            if (space) piece += repl;
            else piece += slice[i];
            if constexpr (Track) piece_origins.insert(piece_origins.end(), space ? repl.size() : 1, slice_origins[i]);
        }
        if (prefix && !std::string_view(piece).starts_with(repl)) {
            piece.insert(0, repl);
            if constexpr (Track) piece_origins.insert(piece_origins.begin(), repl.size(), slice_origins[0]);
        }
        const size_t base = out.text.size();
        out.text += piece;
        if constexpr (Track) out.origins.insert(out.origins.end(), piece_origins.begin(), piece_origins.end());
        if (!stage.split_pieces) {
            out.spans.push_back({base, out.text.size()});
            continue;
        }
        find_literal(repl, piece, matches);
        cut(Behavior::merged_with_next, false, matches, base, piece.size(), out.spans);
    }
}

// ------------------------------------------------------------------ model

uint32_t token_id(const Pipeline& p, const std::string& s) {
    const auto it = p.token_ids.find(s);
    return it == p.token_ids.end() ? kNone : it->second;
}

// A symbol of a piece before merging, for offsets: its id, the bytes of the
// piece it stands for, and the characters of its key, of which `prefix` are
// the continuing_subword_prefix (which a merge drops from its right part).
struct Symbol {
    uint32_t id;
    uint32_t start, end;
    uint32_t key_chars, prefix;
};

// The symbols of a piece spelled in the byte-level alphabet, one a
// character (Pipeline::cut_spelled), merged in parts where the filter
// finds that no merge can cross.  `known` is the bytes the piece spells
// when the caller has them (empty: read back into `bytes`, room for them).
void merge_spelled_in_parts(const TokenizerModel& model, const Pipeline& pipeline, std::string_view piece,
                            MergeScratch& scratch, std::string& bytes, std::string_view known) {
    // Only long pieces with characters of three or four bytes are cut:
    // below 48 symbols, cutting and merging the parts of Chinese text cost
    // more than merging the piece whole.  The alphabet spells those lead
    // bytes as U+00E0 to U+00F4 (UTF-8 0xC3 ...), so other pieces are merged
    // whole without their bytes being spelled back.
    if (scratch.symbols.size() < 48 || piece.find('\xC3') == std::string_view::npos) {
        merge_symbols(model, scratch, MergeMode::auto_);
        return;
    }
    if (known.empty()) {
        bytes.resize(piece.size());
        const size_t n = alphabet_bytes(piece, bytes.data());
        if (n != std::string_view::npos) known = std::string_view(bytes.data(), n);
    }
    std::call_once(pipeline.spelled_joins_made, [&] {
        pipeline.spelled_joins.build_spelled(model, pipeline.tokens, pipeline.suffix, pipeline.spelled_symbols);
    });
    const JoinFilter& joins = pipeline.spelled_joins;
    const std::vector<uint32_t>& symbols = scratch.symbols;
    if (known.size() != symbols.size() || joins.empty() || !joins.worth_cutting(known)) {
        merge_symbols(model, scratch, MergeMode::auto_);
        return;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(known.data());
    joins.for_each_part(b, known.size(), [&](size_t start, size_t end) {
        merge_symbol_part(model, scratch, symbols.data() + start, end - start, MergeMode::auto_);
    });
}

// The model on one piece spelled as the vocabulary spells it: each
// character a symbol (with the affixes at its place), unknown ones as their
// byte tokens or unk, then the merges.  With Track, `spelled` gets the
// symbols.  `bytes`: the bytes a piece spelled in the byte-level alphabet
// stands for, when the caller has them (else read back where needed).
template <bool Track>
void encode_characters(const TokenizerModel& model, const Pipeline& p, std::string_view piece, MergeMode mode,
                       MergeScratch& scratch, std::string& buffer, std::vector<Symbol>& spelled,
                       std::string_view bytes = {}) {
    if constexpr (Track) spelled.clear();
    if (p.ignore_merges) {
        buffer.assign(piece);
        const uint32_t whole = token_id(p, buffer);
        if (whole != kNone) {
            scratch.output.push_back(whole);
            if constexpr (Track) spelled.push_back({whole, 0, uint32_t(piece.size()), 0, 0});
            return;
        }
    }
    std::vector<uint32_t>& symbols = scratch.symbols;
    symbols.clear();
    bool after_unk = false;
    // The symbols before an unk that no rule takes merge on their own (a
    // forced merger merges the whole piece, as it is there to be compared):
    // they are merged when it comes, and it waits in `unks` with the ones
    // after it until the next symbol (or the end).
    const bool cut_at_unk = p.unk_alone && mode == MergeMode::auto_;
    size_t unks = 0;
    const auto spell = [&](uint32_t id, size_t start, size_t end, bool first, bool last) {
        if constexpr (Track) {
            const uint32_t prefix = first ? 0 : uint32_t(count_chars(p.prefix));
            spelled.push_back({id, uint32_t(start), uint32_t(end),
                               prefix + 1 + (last ? uint32_t(count_chars(p.suffix)) : 0), prefix});
        }
    };
    const auto add = [&](uint32_t id, size_t start, size_t end, bool first, bool last) {
        if (unks > 0) {
            scratch.output.insert(scratch.output.end(), unks, p.unk);
            unks = 0;
        }
        symbols.push_back(id);
        spell(id, start, end, first, last);
    };
    for (size_t i = 0; i < piece.size();) {
        size_t len;
        const uint32_t c = char_at(piece, i, len);
        const bool last = i + len == piece.size();
        const CharIds* known = p.ids_of_char(c);
        uint32_t id = known ? known->ids[(i > 0 ? 1 : 0) | (last ? 2 : 0)] : kNone;
        if (id == kNone && p.byte_fallback) {
            bool all = true;
            for (size_t k = i; k < i + len; ++k) all &= p.byte_tokens[uint8_t(piece[k])] != kNone;
            if (all) {
                for (size_t k = i; k < i + len; ++k) add(p.byte_tokens[uint8_t(piece[k])], k, k + 1, true, false);
                after_unk = false;
                i += len;
                continue;
            }
        }
        if (id != kNone) {
            add(id, i, i + len, i == 0, last);
            after_unk = false;
        } else if (p.unk != kNone && !(p.fuse_unk && after_unk)) {
            if (cut_at_unk) {
                if (!symbols.empty()) merge_symbols(model, scratch, mode);
                symbols.clear();
                ++unks;
                spell(p.unk, i, i + len, true, false);
            } else {
                add(p.unk, i, i + len, true, false);
            }
            after_unk = true;
        } else if constexpr (Track) {
            if (after_unk) spelled.back().end = uint32_t(i + len);  // fused into the unk before
        }
        i += len;
    }
    if (mode == MergeMode::auto_ && p.cut_spelled && unks == 0)
        merge_spelled_in_parts(model, p, piece, scratch, buffer, bytes);
    else
        merge_symbols(model, scratch, mode);  // none left when unks wait
    scratch.output.insert(scratch.output.end(), unks, p.unk);
}

// The byte spans in their piece of the ids that encode_characters gave for
// `spelled`.  A token starts at the next symbol; a token that is not that
// symbol is a merge of it and the ones after, whose key characters it
// spells with the prefixes of all but the first dropped.
void character_spans(const Pipeline& p, const std::vector<Symbol>& spelled, std::span<const uint32_t> ids,
                     std::vector<ByteSpan>& out) {
    size_t k = 0;
    for (const uint32_t id : ids) {
        if (k >= spelled.size()) break;
        const size_t start = spelled[k].start;
        if (spelled[k].id != id) {
            const size_t target = count_chars(p.tokens[id]);
            size_t chars = spelled[k].key_chars;
            while (chars < target && k + 1 < spelled.size()) {
                ++k;
                chars += spelled[k].key_chars - spelled[k].prefix;
            }
        }
        out.push_back({start, spelled[k].end});
        ++k;
    }
}

// The byte spans in `piece` of the ids the byte merger gave for it: each
// id's bytes in order, past the bytes that have no id (which it drops).
void byte_spans(const TokenizerModel& model, std::string_view piece, std::span<const uint32_t> ids,
                std::vector<ByteSpan>& out) {
    size_t at = 0;
    const auto skip_dropped = [&] {
        while (at < piece.size() && model.byte_ids[uint8_t(piece[at])] < 0) ++at;
    };
    for (const uint32_t id : ids) {
        skip_dropped();
        const size_t start = at;
        for (uint32_t n = model.decode_spans[id].length; n > 0 && at < piece.size(); --n) {
            ++at;
            if (n > 1) skip_dropped();
        }
        out.push_back({start, at});
    }
}

// The cache keeps the parts of pieces under a serial of their own: a part
// is merged alone, where a piece of the same bytes would go through the
// stages after the cached one.
uint64_t part_serial(uint64_t serial) { return serial ^ (uint64_t(1) << 63); }

// A part of a piece between places no merge crosses (JoinFilter); out of
// line, as the main loop's cache keys are not (they cost a call a piece).
[[gnu::noinline]] void encode_part(const TokenizerModel& model, std::string_view part, MergeScratch& scratch, WordCache* cache) {
    const uint64_t serial = part_serial(model.serial.value());
    WordCache::Key key{};
    if (cache) {
        key = WordCache::key(serial, part);
        if (cache->find(key, serial, part, scratch.output)) return;
    }
    const size_t first_id = scratch.output.size();
    const uint32_t id = lookup_whole(model, part);
    if (id != kNone) scratch.output.push_back(id);
    else encode_piece_merged(model, scratch, part, MergeMode::auto_);
    if (cache)
        cache->add(key, serial, part, {scratch.output.data() + first_id, scratch.output.size() - first_id});
}

// A piece that is no token, merged in parts where the model's merges allow
// (at character boundaries).
void encode_in_parts(const TokenizerModel& model, const JoinFilter& joins, std::string_view piece,
                     MergeScratch& scratch, WordCache* cache) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    joins.for_each_part(p, piece.size(), [&](size_t start, size_t end) {
        if (end - start == piece.size()) encode_piece_merged(model, scratch, piece, MergeMode::auto_);
        else encode_part(model, piece.substr(start, end - start), scratch, cache);
    });
}

// A piece of bytes through the byte-level merger; true when it was merged
// in parts (whose ids the cache keeps).
bool encode_bytes(const TokenizerModel& model, std::string_view piece, MergeMode mode, MergeScratch& scratch,
                  WordCache* cache) {
    const uint32_t id = lookup_whole(model, piece);
    const JoinFilter& joins = model.pipeline->joins;
    if (id != kNone) {
        scratch.output.push_back(id);
    } else if (mode == MergeMode::auto_ && !joins.empty() && joins.worth_cutting(piece)) {
        encode_in_parts(model, joins, piece, scratch, cache);
        return true;
    } else {
        encode_piece_merged(model, scratch, piece, mode);
    }
    return false;
}

// Buffers of the stages that one thread reuses from call to call, so that
// neither a piece nor a document allocates once they have grown.
struct Work {
    MatchScratch match;
    std::vector<Match> matches;
    Pieces pieces, next;
    Pieces one, one_next;  // a piece through the stages after the cached one
    std::string buffer;
    std::vector<Origin> buffer_origins;
    std::vector<ByteSpan> cuts, token_spans;
    std::vector<Symbol> symbols;

    void give_back_large_buffers() {
        for (Pieces* p : {&pieces, &next, &one, &one_next}) {
            give_back_large(p->text);
            give_back_large(p->spans);
            give_back_large(p->origins);
        }
        give_back_large(matches);
        give_back_large(buffer);
        give_back_large(buffer_origins);
        give_back_large(cuts);
        give_back_large(token_spans);
        give_back_large(symbols);
    }
};

Work& work() {
    thread_local Work w;
    return w;
}

// The model on one piece as the pre-tokenizers left it (`spelled`: in the
// byte-level alphabet, for the byte merger).  Returns the bytes the byte
// merger saw, which the offsets of its ids count in (`piece` otherwise);
// sets `in_parts` when the byte merger took it in parts.
template <bool Track>
std::string_view encode_piece(const TokenizerModel& model, std::string_view piece, bool spelled, MergeMode mode,
                              MergeScratch& scratch, Work& w, const Origin* origins, WordCache* cache,
                              bool& in_parts) {
    const Pipeline& p = *model.pipeline;
    if (!p.byte_pieces) {
        encode_characters<Track>(model, p, piece, mode, scratch, w.buffer, w.symbols);
        return piece;
    }
    if (!spelled) {
        in_parts |= encode_bytes(model, piece, mode, scratch, cache);
        return piece;
    }
    w.buffer.clear();
    w.buffer_origins.clear();
    for (size_t i = 0; i < piece.size();) {
        size_t len;
        const int b = alphabet_byte(char_at(piece, i, len));
        w.buffer += char(b);
        if constexpr (Track) w.buffer_origins.push_back(origins[i]);
        i += len;
    }
    in_parts |= encode_bytes(model, w.buffer, mode, scratch, cache);
    return w.buffer;
}

// Stages [from, to) over `pieces`, with `spare` as the other buffer; the
// last one spells in the alphabet only with `spell_last`.
template <bool Track>
void run_stages(const Pipeline& p, size_t from, size_t to, Pieces& pieces, Pieces& spare, bool first_section,
                Work& w, bool spell_last = true) {
    for (size_t i = from; i < to; ++i) {
        pre_tokenize<Track>(p.pre_tokenizers[i], pieces, spare, first_section, w.match, w.matches, w.buffer,
                            w.buffer_origins, w.cuts, spell_last || i + 1 < to);
        std::swap(pieces, spare);
    }
}

// The splits [from, to) of `p` over the alphabet spelling of `bytes`, cut
// as spans of the bytes into `spans` (`spare` the other buffer); false, with
// nothing cut, when one of them needs the spelling.
bool split_bytes(const Pipeline& p, size_t from, size_t to, std::string_view bytes, std::vector<ByteSpan>& spans,
                 std::vector<ByteSpan>& spare, std::vector<Match>& matches) {
    for (size_t i = from; i < to; ++i)
        if (!matches_known_in_bytes(p.pre_tokenizers[i].pattern, bytes)) return false;
    spans.assign(1, {0, bytes.size()});
    for (size_t i = from; i < to; ++i) {
        const PreTokenizerStage& stage = p.pre_tokenizers[i];
        spare.clear();
        for (const ByteSpan& s : spans) {
            find_matches_in_bytes(stage.pattern, bytes.substr(s.start, s.end - s.start), matches);
            cut(stage.behavior, stage.invert, matches, s.start, s.end - s.start, spare);
        }
        spans.swap(spare);
    }
    return true;
}

bool cuts_words(const PreTokenizerStage& s) {
    if (s.kind == PreTokenizerKind::byte_level) return s.use_regex;
    if (s.kind != PreTokenizerKind::split) return false;
    switch (s.pattern.matcher) {
        case Matcher::regex:
        case Matcher::words:
        case Matcher::letters_numbers_others:
        case Matcher::white_space_runs: return true;
        default: return false;
    }
}

// How many stages run over the whole text before the word cache is asked:
// up to the first that cuts words (a pattern split, Whitespace, the
// ByteLevel split), whose pieces recur, when every stage after it acts on
// each piece alone (all but a Metaspace that prefixes only the text's first
// piece); otherwise all of them, and the cache keys what the model gets.
size_t stages_before_cache(const Pipeline& p) {
    const auto& stages = p.pre_tokenizers;
    const auto word = std::find_if(stages.begin(), stages.end(), cuts_words);
    if (word == stages.end()) return stages.size();
    const bool local = std::none_of(word + 1, stages.end(), [](const PreTokenizerStage& s) {
        return s.kind == PreTokenizerKind::metaspace && s.prepend == Prepend::first;
    });
    return local ? size_t(word - stages.begin()) + 1 : stages.size();
}

// The pre-tokenizers and the model over w.pieces (the normalised text as
// one piece); with Track, `spans` gets the Origin of each id: from the
// origin of its first byte's start to that of its last byte's end.
template <bool Track>
void encode_pieces(const TokenizerModel& model, Work& w, bool first_section, MergeMode mode, MergeScratch& scratch,
                   std::vector<Origin>& spans) {
    const Pipeline& p = *model.pipeline;
    Pieces& pieces = w.pieces;
    pieces.spans.clear();
    if (pieces.text.empty()) return;
    pieces.spans.push_back({0, pieces.text.size()});
    // A forced merger must run; offsets need the symbols of every piece.
    WordCache* cache = !Track && mode == MergeMode::auto_ ? &word_cache() : nullptr;
    const size_t all = p.pre_tokenizers.size(), whole = cache ? stages_before_cache(p) : all;
    // A ByteLevel stage whose pieces the cache keys, with stages after it
    // that read them spelled, leaves them as bytes: a piece seen before is
    // never spelled, and its key is shorter (CJK text spells each of its
    // bytes in two).
    const bool spell_on_miss = whole < all && p.pre_tokenizers[whole - 1].kind == PreTokenizerKind::byte_level &&
                               p.pre_tokenizers[whole - 1].to_alphabet;
    // When the stages after it only cut, each of their pieces is a run of
    // the spelling's characters, one for each byte of the piece, so the byte
    // merger takes the piece's own bytes over the same run instead of
    // spelling them back; and where the splits can be judged on the bytes
    // (split_bytes), the piece is not spelled at all.
    const bool cuts_only =
        spell_on_miss && p.byte_pieces &&
        std::all_of(p.pre_tokenizers.begin() + long(whole), p.pre_tokenizers.end(),
                    [](const PreTokenizerStage& t) { return t.kind == PreTokenizerKind::split; });
    // When the only stage after the cached one is a ByteLevel stage that
    // adds no space, a piece it leaves whole is the alphabet spelling of the
    // cached piece's own bytes, which the model then need not read back.
    const PreTokenizerStage* after = whole + 1 == all ? &p.pre_tokenizers[whole] : nullptr;
    const bool spells_piece = !p.byte_pieces && after && after->kind == PreTokenizerKind::byte_level &&
                              after->to_alphabet && !after->add_prefix_space;
    run_stages<Track>(p, 0, whole, pieces, w.next, first_section, w, !spell_on_miss);
    // Pieces for the byte merger are still spelled in the alphabet when a
    // stage after the last ByteLevel one needed them so.
    const auto last = std::find_if(p.pre_tokenizers.rbegin(), p.pre_tokenizers.rend(),
                                   [](const PreTokenizerStage& s) { return s.kind == PreTokenizerKind::byte_level; });
    const bool spelled = last != p.pre_tokenizers.rend() && last->to_alphabet;
    const uint64_t serial = model.serial.value();
    // Text seen once brings few of the slots into cache, so each piece's
    // slot is fetched kAhead pieces before it is read.
    constexpr size_t kAhead = 8;
    WordCache::Key ahead[kAhead];
    // Held apart from the vectors, which the calls below could change as
    // far as the compiler knows (it read their sizes twice a piece).
    const ByteSpan* const spans_of = pieces.spans.data();
    const char* const text = pieces.text.data();
    const size_t count = pieces.spans.size();
    const auto fetch = [&](size_t k) {
        if (k >= count) return;
        const ByteSpan s = spans_of[k];
        ahead[k % kAhead] = WordCache::key(serial, std::string_view(text + s.start, s.end - s.start));
        cache->prefetch(ahead[k % kAhead]);
    };
    if (cache)
        for (size_t k = 0; k < kAhead; ++k) fetch(k);
    for (size_t k = 0; k < count; ++k) {
        const ByteSpan s = spans_of[k];
        const std::string_view piece(text + s.start, s.end - s.start);
        WordCache::Key key;
        if (cache) {
            key = ahead[k % kAhead];
            fetch(k + kAhead);
            if (cache->find(key, serial, piece, scratch.output)) continue;
        }
        const size_t first_id = scratch.output.size();
        const Origin* origins = Track ? pieces.origins.data() + s.start : nullptr;
        std::string_view merged = piece;
        bool in_parts = false;
        if (whole == all) {
            merged = encode_piece<Track>(model, piece, spelled, mode, scratch, w, origins, cache, in_parts);
        } else if (cuts_only && split_bytes(p, whole, all, piece, w.one.spans, w.one_next.spans, w.matches)) {
            for (const ByteSpan& t : w.one.spans)
                in_parts |= encode_bytes(model, piece.substr(t.start, t.end - t.start), mode, scratch, cache);
        } else {
            Pieces& one = w.one;
            one.text.clear();
            if (spell_on_miss) append_alphabet<false>(piece, one.text, nullptr, one.origins);
            else one.text.assign(piece);
            one.spans.assign(1, {0, one.text.size()});
            run_stages<false>(p, whole, all, one, w.one_next, first_section, w);
            const std::string_view spelling = one.text;
            size_t at = 0, chars = 0;
            if (spells_piece && one.spans.size() == 1) {
                encode_characters<false>(model, p, spelling, mode, scratch, w.buffer, w.symbols, piece);
            } else {
                for (const ByteSpan& t : one.spans) {
                    if (!cuts_only) {
                        encode_piece<false>(model, spelling.substr(t.start, t.end - t.start), spelled, mode, scratch, w,
                                            nullptr, cache, in_parts);
                        continue;
                    }
                    chars += count_chars(spelling.substr(at, t.start - at));
                    const size_t first = chars;
                    chars += count_chars(spelling.substr(t.start, t.end - t.start));
                    at = t.end;
                    in_parts |= encode_bytes(model, piece.substr(first, chars - first), mode, scratch, cache);
                }
            }
        }
        const std::span<const uint32_t> ids(scratch.output.data() + first_id, scratch.output.size() - first_id);
        // A long piece of CJK text seldom comes again, and its parts are
        // kept already: it would only push them out.
        if (cache && !(in_parts && piece.size() > WordCache::kInlineBytes)) cache->add(key, serial, piece, ids);
        if constexpr (Track) {
            if (merged.data() != piece.data()) origins = w.buffer_origins.data();
            w.token_spans.clear();
            if (!p.byte_pieces) character_spans(p, w.symbols, ids, w.token_spans);
            else byte_spans(model, merged, ids, w.token_spans);
            for (const ByteSpan& t : w.token_spans)
                spans.push_back(t.end > t.start ? Origin{origins[t.start].start, origins[t.end - 1].end}
                                                : Origin{origins[0].start, origins[0].start});
        }
    }
}

}  // namespace

std::string pipeline_normalize(const Pipeline& p, std::string_view text) {
    // Match data and the JIT stack cost more to make than a short text to split.
    thread_local MatchScratch match;
    std::vector<Match> matches;
    std::string out(text), next;
    NoSources none;
    for (const NormalizerStage& stage : p.normalizers) normalize(stage, out, next, match, matches, none);
    return out;
}

std::string pipeline_normalize_aligned(const Pipeline& p, std::string_view text, std::vector<Origin>& origins) {
    thread_local MatchScratch match;
    std::vector<Match> matches;
    std::string out(text), next;
    own_origins(text, origins);
    Sources sources;
    std::vector<Origin> realigned;
    for (const NormalizerStage& stage : p.normalizers) {
        sources.list.clear();
        if (!normalize(stage, out, next, match, matches, sources)) continue;
        realign(out, sources.list, origins, realigned);
        origins.swap(realigned);
    }
    return out;
}

void pipeline_encode(const TokenizerModel& model, std::string_view text, bool first_section, MergeMode mode,
                     MergeScratch& scratch) {
    if (model.pipeline->normalizers.empty()) pipeline_encode_normalized(model, text, first_section, mode, scratch);
    else pipeline_encode_normalized(model, pipeline_normalize(*model.pipeline, text), first_section, mode, scratch);
}

void pipeline_encode_normalized(const TokenizerModel& model, std::string_view text, bool first_section,
                                MergeMode mode, MergeScratch& scratch) {
    Work& w = work();
    w.pieces.text.assign(text);
    scratch.output.reserve(scratch.output.size() + text.size() / 3 + 16);
    std::vector<Origin> none;
    encode_pieces<false>(model, w, first_section, mode, scratch, none);
    w.give_back_large_buffers();
}

void pipeline_encode_offsets(const TokenizerModel& model, std::string_view text, bool first_section, bool normalized,
                             MergeScratch& scratch, std::vector<Origin>& spans) {
    Work& w = work();
    if (normalized) {
        w.pieces.text.assign(text);
        own_origins(text, w.pieces.origins);
    } else {
        w.pieces.text = pipeline_normalize_aligned(*model.pipeline, text, w.pieces.origins);
    }
    spans.clear();
    encode_pieces<true>(model, w, first_section, MergeMode::auto_, scratch, spans);
    w.give_back_large_buffers();
}

}  // namespace vantrel
