// Three Isolated split stages, each searching every span of the one before
// as a text of its own: digit groups (\p{N}{1,3}), runs of CJK ideographs
// and kana, then the word pattern.  The first stage takes every number and
// the second every CJK character, so the text falls into segments by the
// character at hand: a number starts a digit group, a CJK character a run of
// them, anything else a stretch up to the next number or CJK character.
// The word pattern then runs inside each segment, with the segment's end as
// the text's end; the scanner streams the pieces in one pass, segment ends
// found as it goes.
#include "cjk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "../pretok/block.h"
#include "../unicode/unicode.h"

namespace vantrel {

namespace {

// Character properties, one bit each; kPunct is \p{P} or \p{S}.  kNumber
// and kCjk are what the first two stages take; kCjk comes with the
// character's class bits, which the word pattern sees inside a CJK run.
// Characters with no class bit (controls, format characters, unassigned)
// match the word pattern only as the optional prefix of a word.  kEnd
// stands for the segment's end, and no character has it.
enum : uint8_t { kLetter = 1, kMark = 2, kPunct = 4, kSpace = 8, kNumber = 16, kCjk = 32, kEnd = 64 };

constexpr std::array<uint8_t, 128> kAsciiProps = [] {
    std::array<uint8_t, 128> t{};
    for (int b = 0; b < 128; ++b) {
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) t[b] = kLetter;
        else if (b >= '0' && b <= '9') t[b] = kNumber;
        else if (b == ' ' || (b >= 0x09 && b <= 0x0D)) t[b] = kSpace;
        else if (b > 0x20 && b < 0x7F) t[b] = kPunct;
    }
    return t;
}();

// [一-龥぀-ゟ゠-ヿ]
bool in_cjk_ranges(uint32_t c) { return (c >= 0x4E00 && c <= 0x9FA5) || (c >= 0x3040 && c <= 0x30FF); }

uint8_t props_of(uint32_t c) {
    if (unicode::is_number(c)) return kNumber;
    const uint8_t cjk = in_cjk_ranges(c) ? kCjk : 0;
    switch (unicode::class_of(c)) {
        case 'U':
        case 'l':
        case 'L': return cjk | kLetter;
        case 'm': return cjk | kMark;
        case 'S': return cjk | kSpace;
        default: return cjk | (unicode::is_punct_symbol(c) ? kPunct : 0);
    }
}

// The characters of two and three bytes by table, made on first use (only
// models with this split pay for it); text touches a few lines per script.
const uint8_t* bmp_props() {
    static const std::array<uint8_t, 0x10000> table = [] {
        std::array<uint8_t, 0x10000> t{};
        for (uint32_t c = 0x80; c < 0x10000; ++c) t[c] = props_of(c);
        return t;
    }();
    return table.data();
}

[[gnu::noinline]] uint8_t props_above_bmp(const uint8_t* p, size_t& len) {
    return props_of(unicode::decode_utf8(p, len));
}

inline bool is_line_break(uint8_t b) { return b == '\r' || b == '\n'; }
inline bool is_ascii_letter(uint8_t b) { return uint8_t((b | 0x20) - 'a') < 26; }

struct Text {
    const uint8_t* t;
    size_t n;
    const uint8_t* bmp;  // bmp_props()

    uint8_t props_at(size_t i, size_t& len) const {
        return blocks::char_props(kAsciiProps.data(), bmp, t + i, len,
                                  [](const uint8_t* p, size_t& l) { return props_above_bmp(p, l); });
    }
};

// The word pattern inside one segment: `cjk_run` for a run of CJK
// characters, which ends at the first other character; any other segment
// ends at the first number or CJK character.  Both end at the text's end.
template <bool cjk_run>
struct Segment {
    const Text& x;

    // The character at i as the pattern sees it: kEnd past the segment.
    uint8_t at(size_t i, size_t& len) const {
        if (i >= x.n) return len = 0, uint8_t(kEnd);
        const uint8_t p = x.props_at(i, len);
        if constexpr (cjk_run) return (p & kCjk) ? p : uint8_t(kEnd);
        else return (p & (kCjk | kNumber)) ? uint8_t(kEnd) : p;
    }

    size_t run(size_t i, uint8_t any) const {
        for (size_t len; at(i, len) & any;) i += len;
        return i;
    }

    // \s*[\r\n]+ first, then \s+(?!\S) and \s+, from the white space at i.
    size_t space_end(size_t i) const {
        size_t last = i, after_break = 0, count = 0, len;
        uint8_t p;
        while ((p = at(i, len)) & kSpace) {
            if (is_line_break(x.t[i])) after_break = i + 1;
            last = i;
            i += len;
            ++count;
        }
        if (after_break) return after_break;
        return ((p & kEnd) || count == 1) ? i : last;
    }

    // The end of the word pattern's match at i (inside the segment), or 0
    // for none.
    size_t match(size_t i) const {
        const uint8_t b = x.t[i];
        size_t cl, len;
        const uint8_t cp = at(i, cl);
        // [!-/:-@[-`{-~][A-Za-z]+, ASCII only (no CJK run holds it).
        if (!cjk_run && (cp & kPunct) && b < 0x80 && i + 1 < x.n && is_ascii_letter(x.t[i + 1])) {
            size_t m = i + 2;
            while (m < x.n && is_ascii_letter(x.t[m])) ++m;
            return m;
        }
        // [^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+
        if (cp & (kLetter | kMark)) return run(i + cl, kLetter | kMark);
        if (!(cp & kPunct) && !is_line_break(b) && (at(i + cl, len) & (kLetter | kMark)))
            return run(i + cl + len, kLetter | kMark);
        //  ?[\p{P}\p{S}]+[\r\n]*
        const size_t p = (b == ' ') ? i + 1 : i;
        if (at(p, len) & kPunct) {
            size_t m = run(p + len, kPunct);
            if constexpr (!cjk_run)
                while (m < x.n && is_line_break(x.t[m])) ++m;
            return m;
        }
        if (cp & kSpace) return space_end(i);
        return 0;
    }

    // The piece at s: the match there, or the gap up to the next match or
    // the segment's end.
    size_t piece_end(size_t s) const {
        if (const size_t m = match(s)) return m;
        size_t i = s + unicode::utf8_len(x.t[s]), len;
        while (!(at(i, len) & kEnd) && !match(i)) i += len;
        return i;
    }
};

// The piece at s, found a character at a time.
[[gnu::always_inline]] inline size_t piece_end(const Text& x, size_t s) {
    size_t len;
    const uint8_t p = x.props_at(s, len);
    if (p & kNumber) {
        size_t i = s + len;
        for (int count = 1; count < 3 && i < x.n && (x.props_at(i, len) & kNumber); ++count) i += len;
        return i;
    }
    if (p & kCjk) return Segment<true>{x}.piece_end(s);
    return Segment<false>{x}.piece_end(s);
}

using blocks::Block;
using blocks::has;

// What a block stands for among the characters of two and three bytes, in
// text of the alphabets (Cyrillic, Greek, Latin with diacritics): letters
// and marks (in `letter`) and \p{P} \p{S} (in `other`).  Its known bytes end
// at the first character that is CJK (it ends the segment) or has none of
// those classes (numbers end the segment, white space is counted by the
// character, one with no class bit is a word's prefix or a gap), or as
// blocks::classify_chars says.
template <class Lanes>
[[gnu::always_inline]] inline unsigned classify_wide(const uint8_t* bmp, const uint8_t* p, uint64_t leads,
                                                     unsigned limit, Block& b) {
    return blocks::classify_chars<false, Lanes, kCjk, kLetter | kMark | kPunct, kLetter | kMark, 0, false>(bmp, p, leads,
                                                                                                limit, b);
}

// The masks of a block for the word pattern: other is \p{P} and \p{S}
// (controls have neither), word the starts of a word: a letter, or a letter
// after its optional prefix or after ASCII punctuation (the pattern's first
// alternative, whose letters are ASCII only and end where any other byte
// starts).  A digit is a segment's end, so it neither prefixes a word nor
// continues a run.  With `wide` (characters of two and three bytes
// classified, see classify_wide) `upper` holds the ASCII letters, the first
// alternative's run; a letter of more than one byte after ASCII punctuation
// makes that run empty, the punctuation then being a piece of its own as the
// third alternative would cut it.  Without, every letter is ASCII.
template <bool wide, class Lanes>
[[gnu::always_inline]] inline Block block_at(const Text& x, size_t s) {
    const auto fill = [](const Lanes& lanes, Block& b, uint64_t known) __attribute__((always_inline)) {
        b.line = lanes.line() & known;
        b.other &= ~(lanes.in_range(0x00, 0x20) | lanes.equal(0x7F));
        if constexpr (wide) b.upper = lanes.in_range('a', 26, 0x20) & known;
        const uint64_t before_word = known & ~(b.letter | b.digit | b.line);
        b.word = (b.letter | (before_word & (b.letter >> 1))) & blocks::kBelowLast;
    };
    if constexpr (wide) {
        return blocks::block_at<Lanes>(
            x.t, x.n, s,
            [&](const uint8_t* p, uint64_t leads, unsigned limit, Block& b) __attribute__((always_inline)) {
                return classify_wide<Lanes>(x.bmp, p, leads, limit, b);
            },
            fill);
    } else {
        return blocks::block_at<Lanes>(x.t, x.n, s, blocks::ascii_only, fill);
    }
}

// The piece at i of a block (see blocks::fill_ends): a word, a digit group,
// punctuation with its optional space, or white space, whose run before a
// digit stays whole (the segment ends there); controls are left to the
// per-character scanner.
template <bool wide>
[[gnu::always_inline]] inline unsigned block_piece_end(const Text& x, size_t base, const Block& b, unsigned i) {
    if (has(b.word, i)) {
        if constexpr (wide)
            if (has(b.other, i)) return blocks::whole(b, blocks::run_end(b.upper, i + 1));
        return blocks::word_fast(b, i);
    }
    if (has(b.digit, i)) return blocks::digits_fast(b, i, 3);
    const unsigned q = i + (x.t[base + i] == ' ');
    if (q < b.known && has(b.other, q)) return blocks::punct_fast(b, q, b.line);
    if (has(b.space, i)) return blocks::space_fast(b, i, true, true);
    return 0;
}

// A block of the alphabets' text from s tells more than the per-character
// scanner would: the character there is one its masks stand for.
inline bool wide_ahead(const Text& x, size_t s) {
    if (x.n - s < 8) return false;
    const uint8_t c = x.t[s];
    if (c < 0x80) return true;
    if (c >= 0xE0) return false;
    const uint8_t pr = x.bmp[(uint32_t(c & 0x1F) << 6) | (x.t[s + 1] & 0x3F)];
    return (pr & (kLetter | kMark | kPunct)) && !(pr & kNumber);
}

template <bool wide, class Lanes>
[[gnu::always_inline]] inline size_t scan_with(const Text& x, size_t start, size_t* ends, size_t max) {
    return blocks::fill_ends(
        x.n, start, ends, max,
        [&](size_t s) {
            if constexpr (wide) return wide_ahead(x, s);
            else return blocks::ascii_ahead(x.t, x.n, s);
        },
        [&](size_t s) __attribute__((always_inline)) { return block_at<wide, Lanes>(x, s); },
        [&](const Block& b, size_t base, unsigned i) { return block_piece_end<wide>(x, base, b, i); },
        [&](size_t s) __attribute__((always_inline)) { return piece_end(x, s); });
}

// One function for each kind of block, so that English, code and CJK text
// keep the loop of ASCII blocks as it was: classifying other characters
// inside it cost that text instructions although none ran there.
template <bool wide>
[[gnu::noinline]] size_t scan(const Text& x, size_t start, size_t* ends, size_t max) {
    return scan_with<wide, blocks::Lanes>(x, start, ends, max);
}

#if defined(VANTREL_AVX2)
// Compiled for AVX2, as the byte-level families' copies are (see pretok.cpp).
template <bool wide>
[[gnu::noinline, gnu::target("avx2")]] size_t scan_avx2(const Text& x, size_t start, size_t* ends, size_t max) {
    return scan_with<wide, blocks::Lanes32>(x, start, ends, max);
}
#endif

// Whether the text from s is of the alphabets, told by its first 64 bytes:
// the first byte of a character of two bytes among them.  Asked once a run
// of pieces (a few hundred bytes), which keeps the blocks chosen.  German
// and French with a letter of two bytes now and then gain from the blocks
// as well, and CJK text has its characters in three bytes.
inline bool alphabet_ahead(const Text& x, size_t s) {
    constexpr uint64_t high = 0x8080808080808080;
    uint8_t tail[64] = {};
    const uint8_t* p = x.t + s;
    if (x.n - s < 64) p = static_cast<const uint8_t*>(std::memcpy(tail, p, x.n - s));
    uint64_t w[8], any = 0;
    for (int k = 0; k < 8; ++k) {
        std::memcpy(&w[k], p + 8 * k, 8);
        any |= w[k];
    }
    if (!(any & high)) return false;
    uint64_t leads = 0;
    for (int k = 0; k < 8; ++k) leads |= w[k] & (w[k] << 1) & ~(w[k] << 2);
    return leads & high;
}

template <bool wide>
size_t scan_on(const Text& x, size_t start, size_t* ends, size_t max) {
#if defined(VANTREL_AVX2)
    if (blocks::avx2_blocks()) return scan_avx2<wide>(x, start, ends, max);
#endif
    return scan<wide>(x, start, ends, max);
}

}  // namespace

size_t next_cjk_piece_ends(std::string_view text, size_t start, size_t* ends, size_t max) {
    const Text x{reinterpret_cast<const uint8_t*>(text.data()), text.size(), bmp_props()};
    return alphabet_ahead(x, start) ? scan_on<true>(x, start, ends, max) : scan_on<false>(x, start, ends, max);
}

}  // namespace vantrel
