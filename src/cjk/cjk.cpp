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

#include <array>
#include <cstdint>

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
        const uint8_t b = t[i];
        if (b < 0x80) {
            len = 1;
            return kAsciiProps[b];
        }
        if (b < 0xE0) {
            len = 2;
            return bmp[(uint32_t(b & 0x1F) << 6) | (t[i + 1] & 0x3F)];
        }
        if (b < 0xF0) {
            len = 3;
            return bmp[(uint32_t(b & 0x0F) << 12) | (uint32_t(t[i + 1] & 0x3F) << 6) | (t[i + 2] & 0x3F)];
        }
        return props_above_bmp(t + i, len);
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

// The masks of a block for the word pattern: other is the ASCII of \p{P} and
// \p{S} (controls have neither), word the starts of an ASCII word: a letter,
// or a letter after its optional prefix or after ASCII punctuation (the
// pattern's first alternative, whose letters end where any other byte
// starts).  A digit is a segment's end, so it neither prefixes a word nor
// continues a run.
template <class Lanes>
[[gnu::always_inline]] inline Block block_at(const Text& x, size_t s) {
    return blocks::block_at<Lanes>(x.t, x.n, s, blocks::ascii_only,
                                   [](const Lanes& lanes, Block& b, uint64_t known) __attribute__((always_inline)) {
        b.line = lanes.line() & known;
        b.other &= ~(lanes.in_range(0x00, 0x20) | lanes.equal(0x7F));
        const uint64_t before_word = known & ~(b.letter | b.digit | b.line);
        b.word = (b.letter | (before_word & (b.letter >> 1))) & blocks::kBelowLast;
    });
}

// The piece at i of a block (see blocks::fill_ends): a word, a digit group,
// punctuation with its optional space, or white space, whose run before a
// digit stays whole (the segment ends there); controls are left to the
// per-character scanner.
[[gnu::always_inline]] inline unsigned block_piece_end(const Text& x, size_t base, const Block& b, unsigned i) {
    if (has(b.word, i)) return blocks::word_fast(b, i);
    if (has(b.digit, i)) return blocks::digits_fast(b, i, 3);
    const unsigned q = i + (x.t[base + i] == ' ');
    if (q < b.known && has(b.other, q)) return blocks::punct_fast(b, q, b.line);
    if (has(b.space, i)) return blocks::space_fast(b, i, true, true);
    return 0;
}

template <class Lanes>
[[gnu::always_inline]] inline size_t scan_with(const Text& x, size_t start, size_t* ends, size_t max) {
    return blocks::fill_ends(
        x.n, start, ends, max, [&](size_t s) { return blocks::ascii_ahead(x.t, x.n, s); },
        [&](size_t s) __attribute__((always_inline)) { return block_at<Lanes>(x, s); },
        [&](const Block& b, size_t base, unsigned i) { return block_piece_end(x, base, b, i); },
        [&](size_t s) __attribute__((always_inline)) { return piece_end(x, s); });
}

#if defined(VANTREL_AVX2)
// Compiled for AVX2, as the byte-level families' copies are (see pretok.cpp).
[[gnu::noinline, gnu::target("avx2")]] size_t scan_avx2(const Text& x, size_t start, size_t* ends, size_t max) {
    return scan_with<blocks::Lanes32>(x, start, ends, max);
}
#endif

}  // namespace

size_t next_cjk_piece_ends(std::string_view text, size_t start, size_t* ends, size_t max) {
    const Text x{reinterpret_cast<const uint8_t*>(text.data()), text.size(), bmp_props()};
#if defined(VANTREL_AVX2)
    if (blocks::avx2_blocks()) return scan_avx2(x, start, ends, max);
#endif
    return scan_with<blocks::Lanes>(x, start, ends, max);
}

}  // namespace vantrel
