// The scanners reproduce, piece for piece, what a leftmost-first backtracking
// regex engine yields for each pattern family; where a family's regex would
// backtrack (the case-split letter alternatives), the scanner follows the
// engine's choice rather than the longest plausible word.
#include "pretok.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>

#include "../unicode/unicode.h"
#include "block.h"

namespace vantrel {

namespace {

// Character properties, one bit each.  A letter carries at most one of
// kUpper (Lu), kLower (Ll), kTitle (Lt); a letter with none of them is Lm or
// Lo.  kOther marks everything that is neither letter, number, mark nor
// white space; the patterns' "other" class is kOther | kMark.
enum : uint8_t {
    kLetter = 1,
    kNumber = 2,
    kSpace = 4,
    kMark = 8,
    kUpper = 16,
    kLower = 32,
    kTitle = 64,
    kOther = 128,
    kAnyOther = kOther | kMark,
};

// Indexed by any byte; bytes of multi-byte characters have no properties
// here (they take the slow path).
constexpr std::array<uint8_t, 256> kAsciiProps = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 128; ++b) {
        if (b >= 'A' && b <= 'Z') t[b] = kLetter | kUpper;
        else if (b >= 'a' && b <= 'z') t[b] = kLetter | kLower;
        else if (b >= '0' && b <= '9') t[b] = kNumber;
        else if (b == ' ' || (b >= 0x09 && b <= 0x0D)) t[b] = kSpace;
        else t[b] = kOther;
    }
    return t;
}();

// Lt, the 31 title-case letters of Unicode 16.0.0 (digraphs and Greek with
// prosgegrammeni); the class tables fold them into the caseless letters.
bool is_title_case(uint32_t c) {
    return c == 0x01C5 || c == 0x01C8 || c == 0x01CB || c == 0x01F2 || (c >= 0x1F88 && c <= 0x1F8F) ||
           (c >= 0x1F98 && c <= 0x1F9F) || (c >= 0x1FA8 && c <= 0x1FAF) || c == 0x1FBC || c == 0x1FCC ||
           c == 0x1FFC;
}

uint8_t props_of(uint32_t c) {
    switch (unicode::class_of(c)) {
        case 'U': return kLetter | kUpper;
        case 'l': return kLetter | kLower;
        case 'L': return is_title_case(c) ? kLetter | kTitle : kLetter;
        case 'm': return kMark;
        case 'N': return kNumber;
        case 'S': return kSpace;
        default: return kOther;
    }
}

// The characters of two and three bytes (U+0080 to U+FFFF: Latin, Greek,
// Cyrillic, Arabic, the CJK scripts and most others) by table, 64 KiB of
// which text touches a few lines per script; the rest through the class
// lookup.
const std::array<uint8_t, 0x10000> kBmpProps = [] {
    std::array<uint8_t, 0x10000> t{};
    for (uint32_t c = 0x80; c < 0x10000; ++c) t[c] = props_of(c);
    return t;
}();

[[gnu::noinline]] uint8_t props_non_ascii(const uint8_t* p, size_t& len) {
    if (p[0] < 0xE0) {
        len = 2;
        return kBmpProps[(uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F)];
    }
    if (p[0] < 0xF0) {
        len = 3;
        return kBmpProps[(uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F)];
    }
    return props_of(unicode::decode_utf8(p, len));
}

inline uint8_t props_at(const uint8_t* t, size_t i, size_t& len) {
    if (t[i] < 0x80) {
        len = 1;
        return kAsciiProps[t[i]];
    }
    return props_non_ascii(t + i, len);
}

// The same with characters of two and three bytes looked up inline, for the
// loops over runs of them (a word of kanji and kana has dozens).
[[gnu::always_inline]] inline uint8_t props_inline(const uint8_t* t, size_t i, size_t& len) {
    return blocks::char_props(kAsciiProps.data(), kBmpProps.data(), t + i, len,
                              [](const uint8_t* p, size_t& l) { return props_non_ascii(p, l); });
}

// The case-split letter sets: [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}] and
// [\p{Ll}\p{Lm}\p{Lo}\p{M}]; caseless characters (Lm Lo M) are in both.
inline bool in_upper_set(uint8_t pr) { return (pr & kMark) || ((pr & kLetter) && !(pr & kLower)); }
inline bool in_lower_set(uint8_t pr) { return (pr & kMark) || ((pr & kLetter) && !(pr & (kUpper | kTitle))); }
inline bool is_caseless(uint8_t pr) { return (pr & kMark) || ((pr & kLetter) && !(pr & (kUpper | kLower | kTitle))); }

inline bool is_line_break(uint8_t b) { return b == '\r' || b == '\n'; }

struct Text {
    const uint8_t* t;
    size_t n;

    // End of the run of characters from i whose properties share a bit with
    // `any`.
    size_t run(size_t i, uint8_t any) const {
        for (size_t len;; i += len) {
            while (i < n && (kAsciiProps[t[i]] & any)) ++i;
            if (i == n || t[i] < 0x80 || !(props_non_ascii(t + i, len) & any)) return i;
        }
    }

    // The ASCII letters from i (with `lower_only`, the lower-case ones),
    // eight bytes at a time: the hottest loop of the scanner.
    template <bool lower_only>
    size_t ascii_letter_run(size_t i) const {
        constexpr uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
        constexpr uint64_t fold = lower_only ? 0 : 0x20 * ones;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, t + i, 8);
            // Per byte, with the top bit cleared so that no sum carries into
            // the next byte: x + 0x1F has its top bit set from 'a' on, x + 5
            // from '{' on; bytes with the top bit set are not ASCII.
            const uint64_t x = (w | fold) & ~high;
            const uint64_t outside = (~(x + (0x80 - 'a') * ones) | (x + (0x80 - 'z' - 1) * ones) | w) & high;
            if (outside) {
                if constexpr (std::endian::native == std::endian::little) return i + (std::countr_zero(outside) >> 3);
                else return i + (std::countl_zero(outside) >> 3);
            }
        }
        const uint8_t want = lower_only ? kLower : kLetter;
        while (i < n && (kAsciiProps[t[i]] & want)) ++i;
        return i;
    }

    // The run of letters from i.  Letters of two and three bytes (Cyrillic,
    // Greek, kanji, kana, Hangul) come in runs: their lookups are inline.
    [[gnu::always_inline]] size_t letter_run(size_t i) const {
        for (size_t len;; i += len) {
            i = ascii_letter_run<false>(i);
            while (i < n && t[i] >= 0xC0 && t[i] < 0xF0) {
                uint32_t code;
                if (t[i] < 0xE0) {
                    code = (uint32_t(t[i] & 0x1F) << 6) | (t[i + 1] & 0x3F);
                    len = 2;
                } else {
                    code = (uint32_t(t[i] & 0x0F) << 12) | (uint32_t(t[i + 1] & 0x3F) << 6) | (t[i + 2] & 0x3F);
                    len = 3;
                }
                if (!(kBmpProps[code] & kLetter)) return i;
                i += len;
            }
            len = 0;
            if (i == n) return i;
            if (t[i] < 0x80) {
                if (kAsciiProps[t[i]] & kLetter) continue;
                return i;
            }
            if (!(props_non_ascii(t + i, len) & kLetter)) return i;
        }
    }

    // The run of numbers from i, at most `limit` of them (0 = no limit).
    size_t number_run(size_t i, size_t limit) const {
        if (limit == 0) return run(i, kNumber);
        size_t len;
        for (size_t count = 0; count < limit && i < n && (props_at(t, i, len) & kNumber); ++count) i += len;
        return i;
    }

    // The contraction that starts with the apostrophe at s, or 0.  Caseless
    // matching also folds U+017F (long s) to s, as the engines do.
    [[gnu::always_inline]] size_t contraction_end(size_t s, bool caseless) const {
        if (s + 1 >= n) return 0;
        const uint8_t fold = caseless ? 0x20 : 0;
        const uint8_t a = t[s + 1] | (t[s + 1] >= 'A' && t[s + 1] <= 'Z' ? fold : 0);
        if (a == 's' || a == 'd' || a == 'm' || a == 't') return s + 2;
        if (caseless && a == 0xC5 && s + 2 < n && t[s + 2] == 0xBF) return s + 3;
        if (s + 2 >= n) return 0;
        const uint8_t b = t[s + 2] | (t[s + 2] >= 'A' && t[s + 2] <= 'Z' ? fold : 0);
        if ((a == 'l' && b == 'l') || (a == 'r' && b == 'e') || (a == 'v' && b == 'e')) return s + 3;
        return 0;
    }

    // The white-space alternatives at s (a white-space character): with
    // `line_breaks`, \s*[\r\n]+ first; then \s+(?!\S) and \s+.  With
    // `digits_exception` a run followed by a number stays whole (the digits
    // stage ended the text there).
    [[gnu::always_inline]] size_t space_end(size_t s, bool line_breaks, bool digits_exception) const {
        size_t i = s, last = s, after_break = 0, count = 0, len;
        while (i < n && (props_at(t, i, len) & kSpace)) {
            if (is_line_break(t[i])) after_break = i + 1;
            last = i;
            i += len;
            ++count;
        }
        if (line_breaks && after_break) return after_break;
        if (i == n || count == 1) return i;
        if (digits_exception && (props_at(t, i, len) & kNumber)) return i;
        return last;
    }

    // The run of `other_mask` characters from q followed by the bytes that
    // the pattern lets trail it ([\r\n]* or [\r\n/]*).
    size_t punct_end(size_t q, uint8_t other_mask, bool slash) const {
        size_t e = run(q, other_mask);
        while (e < n && (is_line_break(t[e]) || (slash && t[e] == '/'))) ++e;
        return e;
    }
};

// The commonest piece of prose and code in either prefix family: an ASCII
// letter, or a space and an ASCII letter, starting a run of letters.
inline bool ascii_word_at(const Text& x, size_t s, size_t& p) {
    p = s + (x.t[s] == ' ');
    return p < x.n && (kAsciiProps[x.t[p]] & kLetter);
}

[[gnu::always_inline]] inline size_t space_prefix_end(const Text& x, bool option, size_t s) {
    if (size_t p; ascii_word_at(x, s, p)) return x.letter_run(p + 1);
    size_t cl;
    const uint8_t c = x.t[s];
    const uint8_t cp = props_at(x.t, s, cl);
    if (c == '\'') {
        if (size_t e = x.contraction_end(s, false)) return e;
    }
    size_t p = s, pl = cl;
    uint8_t pp = cp;
    if (c == ' ' && s + 1 < x.n) pp = props_at(x.t, p = s + 1, pl);
    if (pp & kLetter) return x.letter_run(p + pl);
    if (option) {
        if (cp & kNumber) return s + cl;
    } else if (pp & kNumber) {
        return x.run(p + pl, kNumber);
    }
    if (pp & kAnyOther) return x.run(p + pl, kAnyOther);
    if (cp & kSpace) return x.space_end(s, false, option);
    return s + cl;
}

// With the digits stage first: that stage classifies by a newer Unicode than
// the pattern, so the numbers only it knows (all above the BMP) end the text
// the pattern sees, and each is a piece of its own.  Only the piece and the
// character after it (which the white-space alternatives look at) can hold
// one that matters.
size_t digits_first_end(const Text& x, size_t s) {
    const size_t e = space_prefix_end(x, true, s);
    const size_t window = std::min(x.n, e + 4);
    for (size_t i = s, len; i < window; i += len) {
        len = 1;
        if (x.t[i] < 0xF0) continue;
        const uint32_t c = unicode::decode_utf8(x.t + i, len);
        if (!unicode::is_numeric(c) || unicode::is_number(c)) continue;
        return i == s ? s + len : space_prefix_end(Text{x.t, i}, true, s);
    }
    return e;
}

[[gnu::always_inline]] inline size_t char_prefix_end(const Text& x, bool option, size_t max_digits, size_t s) {
    if (size_t p; !option && ascii_word_at(x, s, p)) return x.letter_run(p + 1);
    size_t cl, len;
    const uint8_t c = x.t[s];
    const uint8_t cp = props_at(x.t, s, cl);
    if (c == '\'') {
        if (size_t e = x.contraction_end(s, true)) return e;
    }
    const uint8_t word = option ? kLetter | kMark : kLetter;
    const size_t p = (!(cp & (kLetter | kNumber)) && !is_line_break(c)) ? s + cl : s;
    if (p < x.n && (props_at(x.t, p, len) & word)) return option ? x.run(p, word) : x.letter_run(p);
    if (cp & kNumber) return x.number_run(s, max_digits);
    const size_t q = (c == ' ' && s + 1 < x.n) ? s + 1 : s;
    const uint8_t other = option ? kOther : kAnyOther;
    if (props_at(x.t, q, len) & other) return x.punct_end(q, other, false);
    if (cp & kSpace) return x.space_end(s, true, false);
    return s + cl;
}

// One word of the case-split letter alternatives from p, the way the engine
// finds it: an upper-set run, then a lower-set run if a lower-case letter
// follows; otherwise the engine gives characters back until a caseless one
// can serve as the lower-set run, so the word ends after the last caseless
// character of the upper run.  Failing that, the upper run alone when
// `upper_only` (the second alternative); 0 when nothing matches.
size_t cased_word_end(const Text& x, size_t p, bool upper_only) {
    size_t i = p, after_caseless = 0, len = 0;
    uint8_t pr = 0;
    for (;;) {
        // Kanji, kana and Hangul: caseless letters of three bytes, whole
        // words of them in a row.
        while (i + 3 <= x.n && uint8_t(x.t[i] - 0xE0) < 0x10 &&
               kBmpProps[(uint32_t(x.t[i] & 0x0F) << 12) | (uint32_t(x.t[i + 1] & 0x3F) << 6) | (x.t[i + 2] & 0x3F)] ==
                   kLetter)
            after_caseless = i += 3;
        if (i == x.n || !in_upper_set(pr = props_inline(x.t, i, len))) break;
        if (is_caseless(pr)) after_caseless = i + len;
        i += len;
    }
    if (i < x.n && in_lower_set(pr)) {
        for (i += len;; i += len) {
            i = x.ascii_letter_run<true>(i);
            if (i == x.n || !in_lower_set(props_inline(x.t, i, len))) return i;
        }
    }
    if (after_caseless) return after_caseless;
    return upper_only && i > p ? i : 0;
}

[[gnu::always_inline]] inline size_t case_split_end(const Text& x, bool option, size_t max_digits, size_t s) {
    size_t cl, len;
    const uint8_t c = x.t[s];
    const uint8_t cp = props_at(x.t, s, cl);
    const auto suffix = [&](size_t h) __attribute__((always_inline)) {
        if (option && h < x.n && x.t[h] == '\'') {
            if (size_t e = x.contraction_end(h, true)) return e;
        }
        return h;
    };
    if (cp & kLetter) return suffix(cased_word_end(x, s, true));
    const bool prefix = !(cp & kNumber) && !is_line_break(c);
    if (prefix && s + cl < x.n) {
        // A mark is in both letter sets: failing a word after it, the mark
        // alone is the lower-set run of the first alternative.
        if (size_t h = cased_word_end(x, s + cl, !(cp & kMark))) return suffix(h);
    }
    if (cp & kMark) return suffix(s + cl);
    if (cp & kNumber) return x.number_run(s, max_digits);
    const size_t q = (c == ' ' && s + 1 < x.n) ? s + 1 : s;
    if (props_at(x.t, q, len) & kAnyOther) return x.punct_end(q, kAnyOther, true);
    if (cp & kSpace) return x.space_end(s, true, false);
    return s + cl;
}

using blocks::Block;
using blocks::has;
using blocks::run_end;
using blocks::whole;
using blocks::digits_fast;
using blocks::punct_fast;
using blocks::space_fast;
using blocks::word_fast;

// What a family's block masks can stand for among the characters of two
// and three bytes.  char_prefix and space_prefix: letters and the pattern's
// "other" class; numbers and white space are left to the per-character
// scanners, which count them by the character.  case_split: the letters of
// upper and lower case only, since its masks have no room for the caseless
// letters, title case and marks that are in both of its letter sets; every
// other character it knows is ASCII, so a word's optional first character is
// one byte.
template <FastPatternKind kind, bool option>
struct Wide {
    static constexpr bool cased = kind == FastPatternKind::case_split;
    static constexpr uint8_t letter = (kind == FastPatternKind::char_prefix && option) ? kLetter | kMark : kLetter;

    static bool stops(uint8_t pr) {
        if constexpr (cased) return !(pr & (kUpper | kLower));
        else return pr & (kNumber | kSpace);
    }

    // Sets the letter (and upper) bits of the characters from the first non-ASCII byte
    // on; returns where the known bytes end: at the first character the
    // masks cannot stand for, or of four bytes, or across the block's end
    // (then the block is full), else at `limit`.
    template <class Lanes>
    [[gnu::always_inline]] static unsigned classify(const uint8_t* p, uint64_t leads, unsigned limit, Block& b) {
        constexpr uint8_t stop = cased ? 0 : kNumber | kSpace, need = cased ? kUpper | kLower : 0;
        return blocks::classify_chars<cased, Lanes, stop, need, letter, kUpper, !cased>(kBmpProps.data(), p, leads, limit,
                                                                                      b);
    }

    // A block from s tells more than the per-character scanner would: the
    // character there is one the masks stand for, and for case_split no
    // character of three bytes (mostly of the caseless scripts: CJK, kana,
    // Hangul) is in the next eight bytes.
    static bool ahead(const Text& x, size_t s) {
        if (x.n - s < 8) return false;
        if constexpr (cased) {
            uint64_t w;
            std::memcpy(&w, x.t + s, 8);
            if (w & (w << 1) & (w << 2) & 0x8080808080808080) return false;
        }
        if (x.t[s] < 0x80) return true;
        if (x.t[s] >= 0xF0) return false;
        size_t len;
        return !stops(props_non_ascii(x.t + s, len));
    }
};

// The block of the 64 bytes from s for the family `kind`, with only the
// masks it reads (upper and slash: case_split; word: space_prefix and
// char_prefix; line: all but space_prefix).
template <FastPatternKind kind, bool option, class Lanes>
[[gnu::always_inline]] inline Block block_at(const Text& x, size_t s) {
    return blocks::block_at<Lanes>(x.t, x.n, s, Wide<kind, option>::template classify<Lanes>,
                                   [](const Lanes& lanes, Block& b, uint64_t known) __attribute__((always_inline)) {
        if constexpr (kind != FastPatternKind::space_prefix) b.line = lanes.line() & known;
        if constexpr (kind == FastPatternKind::case_split) {
            b.upper |= lanes.in_range('A', 26) & known;
            b.slash = lanes.equal('/') & known;
        } else if constexpr (kind == FastPatternKind::char_prefix) {
            // [^\r\n\p{L}\p{N}]\p{L}, but an apostrophe may start a
            // contraction.  A prefix of more than one byte is found by the
            // block scanner; its last byte may have a bit here, where no
            // piece starts.
            const uint64_t prefix = known & ~(b.letter | b.digit | b.line | lanes.equal('\''));
            b.word = (b.letter | (prefix & (b.letter >> 1))) & blocks::kBelowLast;
        } else {
            b.word = (b.letter | (lanes.equal(' ') & (b.letter >> 1))) & blocks::kBelowLast;
        }
    });
}

// The offset after the character at i, one the block knows.
inline unsigned after_char(const Text& x, size_t base, unsigned i) {
    const uint8_t c = x.t[base + i];
    return i + (c < 0x80 ? 1 : c < 0xE0 ? 2 : 3);
}

[[gnu::always_inline]] inline unsigned space_prefix_fast(const Text& x, size_t base, const Block& b, unsigned i,
                                                         bool digits_first) {
    if (has(b.word, i)) return word_fast(b, i);
    if (has(b.letter, i)) return 0;
    const uint8_t c = x.t[base + i];
    unsigned p = i;
    if (c == ' ') {
        if (++p >= b.known) return 0;
        if (has(b.letter, p)) return whole(b, run_end(b.letter, p));
    } else if (c == '\'') {
        if (const size_t e = x.contraction_end(base + i, false)) return unsigned(e - base);
    }
    if (has(b.digit, p)) {
        if (!digits_first) return whole(b, run_end(b.digit, p));
        if (p == i) return i + 1;
    }
    if (has(b.other, p)) return whole(b, run_end(b.other, p));
    return space_fast(b, i, false, digits_first);
}

[[gnu::always_inline]] inline unsigned char_prefix_fast(const Text& x, size_t base, const Block& b, unsigned i,
                                                        unsigned max_digits) {
    if (has(b.word, i)) return word_fast(b, i);
    if (has(b.letter, i)) return 0;
    const uint8_t c = x.t[base + i];
    if (c == '\'') {
        if (const size_t e = x.contraction_end(base + i, true)) return unsigned(e - base);
    }
    if (has(b.digit, i)) return digits_fast(b, i, max_digits);
    if (!has(b.line, i)) {
        // [^\r\n\p{L}\p{N}]: the optional first character of a word.
        const unsigned p = after_char(x, base, i);
        if (p >= b.known) return 0;
        if (has(b.letter, p)) return whole(b, run_end(b.letter, p));
    }
    const unsigned q = i + (c == ' ');
    if (has(b.other, q)) return punct_fast(b, q, b.line);
    return space_fast(b, i, true, false);
}

// An upper-case run from p and the lower-case run after it: the end, p when
// there is no word, 0 when the block cannot tell.
inline unsigned cased_word_fast(const Block& b, unsigned p) {
    const unsigned u = run_end(b.upper, p);
    if (u >= b.known) return 0;
    const uint64_t lower = b.letter & ~b.upper;
    return has(lower, u) ? whole(b, run_end(lower, u)) : u;
}

[[gnu::always_inline]] inline unsigned case_split_fast(const Text& x, size_t base, const Block& b, unsigned i,
                                                       bool suffix, unsigned max_digits) {
    unsigned h = 0;
    if (has(b.letter, i)) {
        if (!(h = cased_word_fast(b, i))) return 0;
    } else if (!has(b.digit | b.line, i)) {
        const unsigned p = i + 1;  // an ASCII byte (see Wide)
        if (p >= b.known) return 0;
        h = cased_word_fast(b, p);
        if (h == p) h = 0;
        else if (h == 0) return 0;
    }
    if (h) {
        if (suffix && x.t[base + h] == '\'') {
            if (const size_t e = x.contraction_end(base + h, true)) return unsigned(e - base);
        }
        return h;
    }
    if (has(b.digit, i)) return digits_fast(b, i, max_digits);
    const unsigned q = i + (x.t[base + i] == ' ');
    if (has(b.other, q)) return punct_fast(b, q, b.line | b.slash);
    return space_fast(b, i, true, false);
}

// The pieces of one configuration, their blocks classified by `Lanes`;
// inlined down to the lanes (see blocks::Lanes32).
template <FastPatternKind kind, bool option, class Lanes>
[[gnu::always_inline]] inline size_t scan_with(const Text& x, unsigned max_digits, size_t start, size_t* ends,
                                               size_t max) {
    const auto fast = [&](const Block& b, size_t base, unsigned i) -> unsigned {
        if constexpr (kind == FastPatternKind::char_prefix) {
            return char_prefix_fast(x, base, b, i, max_digits);
        } else if constexpr (kind == FastPatternKind::case_split) {
            return case_split_fast(x, base, b, i, option, max_digits);
        } else if constexpr (option) {
            // The digits stage's own numbers are above the BMP: no such
            // byte within the piece and the four after it.
            const unsigned e = space_prefix_fast(x, base, b, i, true);
            return e + 4 <= b.known ? e : 0;
        } else {
            return space_prefix_fast(x, base, b, i, false);
        }
    };
    const auto end = [&](size_t s) __attribute__((always_inline)) {
        if constexpr (kind == FastPatternKind::char_prefix) return char_prefix_end(x, option, max_digits, s);
        else if constexpr (kind == FastPatternKind::case_split) return case_split_end(x, option, max_digits, s);
        else if constexpr (option) return digits_first_end(x, s);
        else return space_prefix_end(x, false, s);
    };
    return blocks::fill_ends(
        x.n, start, ends, max, [&](size_t s) { return Wide<kind, option>::ahead(x, s); },
        [&](size_t s) __attribute__((always_inline)) { return block_at<kind, option, Lanes>(x, s); }, fast, end);
}

// A function for each configuration, so that each has the loop and its
// scanners inlined (one function for them all did not).
template <FastPatternKind kind, bool option>
[[gnu::noinline]] size_t scan(const Text& x, unsigned max_digits, size_t start, size_t* ends, size_t max) {
    return scan_with<kind, option, blocks::Lanes>(x, max_digits, start, ends, max);
}

#if defined(VANTREL_AVX2)
// The same compiled for AVX2, its blocks classified by Lanes32.
template <FastPatternKind kind, bool option>
[[gnu::noinline, gnu::target("avx2")]] size_t scan_avx2(const Text& x, unsigned max_digits, size_t start,
                                                        size_t* ends, size_t max) {
    return scan_with<kind, option, blocks::Lanes32>(x, max_digits, start, ends, max);
}
#endif

template <FastPatternKind kind, bool option>
size_t scan_on(const Text& x, unsigned max_digits, size_t start, size_t* ends, size_t max) {
#if defined(VANTREL_AVX2)
    if (blocks::avx2_blocks()) return scan_avx2<kind, option>(x, max_digits, start, ends, max);
#endif
    return scan<kind, option>(x, max_digits, start, ends, max);
}

}  // namespace

size_t next_piece_ends(const FastSplitConfig& config, std::string_view text, size_t start, size_t* ends,
                       size_t max) {
    const Text x{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    const unsigned d = config.max_digits;
    switch (config.kind) {
        case FastPatternKind::char_prefix:
            return config.option ? scan_on<FastPatternKind::char_prefix, true>(x, d, start, ends, max)
                                 : scan_on<FastPatternKind::char_prefix, false>(x, d, start, ends, max);
        case FastPatternKind::case_split:
            return config.option ? scan_on<FastPatternKind::case_split, true>(x, d, start, ends, max)
                                 : scan_on<FastPatternKind::case_split, false>(x, d, start, ends, max);
        default:
            return config.option ? scan_on<FastPatternKind::space_prefix, true>(x, d, start, ends, max)
                                 : scan_on<FastPatternKind::space_prefix, false>(x, d, start, ends, max);
    }
}

size_t next_piece_end(const FastSplitConfig& config, std::string_view text, size_t start) {
    size_t end = start;
    next_piece_ends(config, text, start, &end, 1);
    return end;
}

}  // namespace vantrel
