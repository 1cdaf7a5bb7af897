// Blocks of 64 bytes for the byte-level scanners: stretches of text are cut
// from masks of a whole block at once, one classification per block instead
// of a table lookup and a branch per character, and each run of a class
// found by counting zero bits.  ASCII is classified by vector compares; a
// family may classify the characters of two and three bytes of the block
// too (Latin with diacritics, Greek, Cyrillic, the CJK scripts), one table
// lookup each without a branch on their class.  Every scanner family
// (src/pretok, src/cjk) fills its own masks and brings its own block and
// per-character scanners to the one loop here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The masks come from SSE2, which every x86-64 has, or from AVX2 where the
// CPU has it (chosen at run time); elsewhere, and in the test build that
// stands in for such CPUs (VANTREL_NO_SIMD), a plain loop fills them.
#if defined(__SSE2__) && !defined(VANTREL_NO_SIMD)
#define VANTREL_SSE2 1
#include <emmintrin.h>
#if defined(__x86_64__) && defined(__GNUC__)
#define VANTREL_AVX2 1
#include <immintrin.h>
#endif
#endif

namespace vantrel::blocks {

// Bit j of every mask stands for byte base + j; every byte of a character
// carries its class.  Only the first `known` bytes of a block are
// classified (whole characters of the text that the family's masks can
// stand for); every mask is zero from there on, so a piece whose end depends
// on a byte at or past `known` (a character the masks cannot stand for, one
// across the block's end, or the text's end) is left to the per-character
// scanners.  letter, digit, space: every family; other = the known bytes
// that are no letter, digit or white space (or fewer, as a family's pattern
// says); upper is within letter, line within space; word = the starts of the
// commonest piece, a word of letters (below 63, so that the letter run after
// it is in the block).  Digits and white space are ASCII only: their pieces
// are counted and cut by the character.  A family fills only the masks it
// reads.
struct Block {
    uint64_t letter, upper, digit, space, line, slash, other, word;
    unsigned known;   // in 0..64
    unsigned rescan;  // offset from which the next piece needs a new block, in 0..known
    bool full;        // known ends only where the block does: a piece cut there goes on in a block of its own
};

// The 64 bytes of a block, and the masks of those equal to c, in
// [lo, lo + count) or above 0x7F.
struct Lanes {
#if defined(VANTREL_SSE2)
    __m128i v[4];

    explicit Lanes(const uint8_t* p) {
        for (int q = 0; q < 4; ++q) v[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
    }
    template <class Test>
    uint64_t mask(Test test) const {
        uint64_t m = 0;
        for (int q = 0; q < 4; ++q) m |= uint64_t(uint16_t(_mm_movemask_epi8(test(v[q])))) << (16 * q);
        return m;
    }
    uint64_t equal(uint8_t c) const {
        return mask([&](__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(char(c))); });
    }
    // The shift takes [lo, lo + count) to the bottom of the signed range,
    // and no other byte lands there; `fold` is or-ed in first.
    uint64_t in_range(uint8_t lo, uint8_t count, uint8_t fold = 0) const {
        return mask([&](__m128i x) {
            x = _mm_add_epi8(_mm_or_si128(x, _mm_set1_epi8(char(fold))), _mm_set1_epi8(char(0x80 - lo)));
            return _mm_cmplt_epi8(x, _mm_set1_epi8(char(0x80 + count)));
        });
    }
    uint64_t high() const {
        return mask([](__m128i x) { return x; });
    }
    uint64_t line() const {
        return mask([](__m128i x) {
            return _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
        });
    }
    uint64_t space() const {
        return mask([](__m128i x) {
            const __m128i controls = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(char(0x80 - 0x09))),
                                                    _mm_set1_epi8(char(0x80 + 5)));
            return _mm_or_si128(controls, _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
        });
    }
#else
    const uint8_t* p;

    explicit Lanes(const uint8_t* bytes) : p(bytes) {}
    template <class Test>
    uint64_t mask(Test test) const {
        uint64_t m = 0;
        for (unsigned j = 0; j < 64; ++j) m |= uint64_t(test(p[j])) << j;
        return m;
    }
    uint64_t equal(uint8_t c) const {
        return mask([&](uint8_t x) { return x == c; });
    }
    uint64_t in_range(uint8_t lo, uint8_t count, uint8_t fold = 0) const {
        return mask([&](uint8_t x) { return uint8_t((x | fold) - lo) < count; });
    }
    uint64_t high() const {
        return mask([](uint8_t x) { return x >> 7; });
    }
    uint64_t line() const {
        return mask([](uint8_t x) { return x == '\n' || x == '\r'; });
    }
    uint64_t space() const {
        return mask([](uint8_t x) { return x == ' ' || uint8_t(x - 0x09) < 5; });
    }
#endif
};

#if defined(VANTREL_AVX2)
// The same masks from two compares of 32 bytes, for CPUs with AVX2.  Its
// methods are compiled for AVX2 and can be inlined only into code that is:
// each family's scanner has a copy compiled for AVX2 (scan_avx2), and every
// function between it and these lanes (the loop, the block, the family's
// masks) is always inlined, so that the lanes' code lands there; a block
// function left out of line would call each method.
struct Lanes32 {
    __m256i v[2];

    [[gnu::target("avx2")]] explicit Lanes32(const uint8_t* p) {
        for (int q = 0; q < 2; ++q) v[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * q));
    }
    [[gnu::target("avx2")]] static uint64_t join(__m256i lo, __m256i hi) {
        return uint64_t(uint32_t(_mm256_movemask_epi8(lo))) | uint64_t(uint32_t(_mm256_movemask_epi8(hi))) << 32;
    }
    [[gnu::target("avx2")]] uint64_t equal(uint8_t c) const {
        const __m256i k = _mm256_set1_epi8(char(c));
        return join(_mm256_cmpeq_epi8(v[0], k), _mm256_cmpeq_epi8(v[1], k));
    }
    [[gnu::target("avx2")]] static __m256i in_range(__m256i x, uint8_t lo, uint8_t count, uint8_t fold) {
        x = _mm256_add_epi8(_mm256_or_si256(x, _mm256_set1_epi8(char(fold))), _mm256_set1_epi8(char(0x80 - lo)));
        return _mm256_cmpgt_epi8(_mm256_set1_epi8(char(0x80 + count)), x);
    }
    [[gnu::target("avx2")]] uint64_t in_range(uint8_t lo, uint8_t count, uint8_t fold = 0) const {
        return join(in_range(v[0], lo, count, fold), in_range(v[1], lo, count, fold));
    }
    [[gnu::target("avx2")]] uint64_t high() const { return join(v[0], v[1]); }
    [[gnu::target("avx2")]] static __m256i line(__m256i x) {
        return _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\r')));
    }
    [[gnu::target("avx2")]] uint64_t line() const { return join(line(v[0]), line(v[1])); }
    [[gnu::target("avx2")]] static __m256i space(__m256i x) {
        return _mm256_or_si256(in_range(x, 0x09, 5, 0), _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')));
    }
    [[gnu::target("avx2")]] uint64_t space() const { return join(space(v[0]), space(v[1])); }
};
#endif

// Whether the scanners classify their blocks with AVX2: where the CPU has
// it, unless the environment sets VANTREL_NO_AVX2 or the choice below says
// otherwise (tests and benchmarks run both paths on one machine).
bool avx2_blocks();
// Chooses the AVX2 classification (on) or the SSE2 / plain one; false, with
// nothing changed, when the CPU or the build has no AVX2.
bool use_avx2_blocks(bool on);

constexpr uint64_t kBelowLast = ~uint64_t(0) >> 1;

// The basic Cyrillic letters (U+0400 to U+045F: lead 0xD0, and lead 0xD1
// before a byte below 0xA0; upper case to U+042F), told by their two bytes
// without a table lookup.  `leads` holds the block's first bytes of
// characters of two and three bytes; the result's masks hold the first
// bytes among them of such letters (`upper` of the upper-case ones, when
// `cased`), never the block's last byte, whose character would cross its
// end.
struct CommonLetters {
    uint64_t leads, upper;
};

// The masks cost more than a lookup for each of a few characters, and
// nothing in a block of other scripts: a block is worth them when its first
// character of more than one byte (whose lead is `first`) may be such a
// letter and it has four of them or more.  (Latin-1's letters, lead 0xC3,
// come one or two to a block of German or French: not worth it.)
inline bool common_letters_ahead(uint64_t leads, uint8_t first) {
    const uint64_t two = leads & (leads - 1), three = two & (two - 1);
    return uint8_t(first - 0xD0) < 2 && (three & (three - 1));
}

template <bool cased, class L>
[[gnu::always_inline]] inline CommonLetters common_letters_with(const uint8_t* p, uint64_t leads) {
    const L lanes(p);
    const uint64_t d0 = lanes.equal(0xD0) & leads, d1 = lanes.equal(0xD1) & leads;
    // A mask of the byte after each lead, shifted onto the lead.
    const uint64_t below_a0 = lanes.in_range(0x80, 0x20) >> 1;
    const uint64_t simple = (d0 | (d1 & below_a0)) & kBelowLast;
    if constexpr (!cased) return {simple, 0};
    return {simple, d0 & (lanes.in_range(0x80, 0x30) >> 1) & kBelowLast};
}

// Out of line, with the block's bytes rather than its lanes: lanes passed by
// reference would live in memory in every block's classification.  A copy
// for each kind of lanes, `L` those of the caller's block loop.
template <bool cased>
[[gnu::noinline]] CommonLetters common_letters_sse2(const uint8_t* p, uint64_t leads) {
    return common_letters_with<cased, Lanes>(p, leads);
}

#if defined(VANTREL_AVX2)
template <bool cased>
[[gnu::noinline, gnu::target("avx2")]] CommonLetters common_letters_avx2(const uint8_t* p, uint64_t leads) {
    return common_letters_with<cased, Lanes32>(p, leads);
}
#endif

template <bool cased, class L>
inline CommonLetters common_letters(const uint8_t* p, uint64_t leads) {
#if defined(VANTREL_AVX2)
    if constexpr (std::is_same_v<L, Lanes32>) return common_letters_avx2<cased>(p, leads);
#endif
    return common_letters_sse2<cased>(p, leads);
}

// The ideographs U+4E00 to U+9FFF (leads 0xE5 to 0xE9, and 0xE4 before a
// byte from 0xB8), all of them letters, told by their bytes: the first
// bytes among `leads` of those that end inside the block.
template <class L>
[[gnu::always_inline]] inline uint64_t ideographs_with(const uint8_t* p, uint64_t leads) {
    const L lanes(p);
    const uint64_t m = lanes.in_range(0xE5, 5) | (lanes.equal(0xE4) & (lanes.in_range(0xB8, 8) >> 1));
    return m & leads & (~uint64_t(0) >> 2);
}

[[gnu::noinline]] inline uint64_t ideographs_sse2(const uint8_t* p, uint64_t leads) {
    return ideographs_with<Lanes>(p, leads);
}

#if defined(VANTREL_AVX2)
[[gnu::noinline, gnu::target("avx2")]] inline uint64_t ideographs_avx2(const uint8_t* p, uint64_t leads) {
    return ideographs_with<Lanes32>(p, leads);
}
#endif

template <class L>
inline uint64_t ideographs(const uint8_t* p, uint64_t leads) {
#if defined(VANTREL_AVX2)
    if constexpr (std::is_same_v<L, Lanes32>) return ideographs_avx2(p, leads);
#endif
    return ideographs_sse2(p, leads);
}

// Worth it, as the common letters are, when the block has four characters
// of more than one byte or more (those left by the common letters) and the
// first of them may be an ideograph.
inline bool ideographs_ahead(const uint8_t* p, uint64_t leads) {
    const uint64_t two = leads & (leads - 1), three = two & (two - 1);
    return (three & (three - 1)) && uint8_t(p[std::countr_zero(leads)] - 0xE4) < 6;
}

// The properties of the character at p, and its length in len, from a
// family's tables: ASCII's and the BMP's by index, a character above the
// BMP by `above(p, len)` (out of line: they are rare).
template <class Above>
[[gnu::always_inline]] inline uint8_t char_props(const uint8_t* ascii, const uint8_t* bmp, const uint8_t* p,
                                                 size_t& len, Above&& above) {
    const uint8_t c = p[0];
    if (c < 0x80) {
        len = 1;
        return ascii[c];
    }
    if (c < 0xE0) {
        len = 2;
        return bmp[(uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F)];
    }
    if (c < 0xF0) {
        len = 3;
        return bmp[(uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F)];
    }
    return above(p, len);
}

// The classification of a block's characters of two and three bytes from
// the first (`leads` the mask of their first bytes), by a family's table of
// properties: the common letters by their bytes where they are worth it,
// then, with `ideographs_too`, the ideographs by theirs (a caseless
// family's letters), then each other character by its entry, which ends the known bytes if it
// has a bit of `stop` or, with `need`, none of need's; else its bytes go into
// letter (with a bit of `letter`) and, when `cased`, upper (with `upper`).
// Returns where the known bytes end: at such a character, one of four
// bytes, or one across the block's end (the block is then full), else at
// `limit`.
template <bool cased, class L, uint8_t stop, uint8_t need, uint8_t letter, uint8_t upper, bool ideographs_too>
[[gnu::always_inline]] inline unsigned classify_chars(const uint8_t* table, const uint8_t* p, uint64_t leads,
                                                      unsigned limit, Block& b) {
    if (common_letters_ahead(leads, p[std::countr_zero(leads)])) {
        const CommonLetters common = common_letters<cased, L>(p, leads);
        b.letter |= common.leads | (common.leads << 1);
        if constexpr (cased) b.upper |= common.upper | (common.upper << 1);
        leads &= ~common.leads;
    }
    if constexpr (ideographs_too) {
        if (ideographs_ahead(p, leads)) {
            const uint64_t found = ideographs<L>(p, leads);
            b.letter |= found | (found << 1) | (found << 2);
            leads &= ~found;
        }
    }
    for (; leads; leads &= leads - 1) {
        const unsigned j = unsigned(std::countr_zero(leads));
        const uint8_t c = p[j];
        uint32_t code;
        unsigned len;
        if (c < 0xE0) {
            len = 2;
            code = (uint32_t(c & 0x1F) << 6) | (p[j + 1] & 0x3F);
        } else {
            len = 3;
            if (c >= 0xF0) return j;
            code = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[j + 1] & 0x3F) << 6) | (p[j + 2] & 0x3F);
        }
        if (j + len > 64) {
            b.full = limit == 64;
            return j;
        }
        const uint8_t pr = table[code];
        if constexpr (stop != 0)
            if (pr & stop) return j;
        if constexpr (need != 0)
            if (!(pr & need)) return j;
        const uint64_t bits = ((uint64_t(1) << len) - 1) << j;
        b.letter |= (pr & letter) ? bits : 0;
        if constexpr (cased) b.upper |= (pr & upper) ? bits : 0;
    }
    return limit;
}

// The block of the 64 bytes from s (below n), its ASCII classified by
// `Lanes` (SSE2 or plain, or Lanes32), with letter, digit, space and other
// filled, `wide(bytes, leads, limit, block)` classifying the
// characters of more than one byte (`leads` the mask of their first bytes;
// it returns where the classified bytes end, at most `limit`, and may set
// letter, upper and full), and `fill(lanes, block, known)` for the family's
// own masks; bytes past the text's end count as unknown.
template <class L, class Wide, class Fill>
[[gnu::always_inline]] inline Block block_at(const uint8_t* t, size_t n, size_t s, Wide&& wide, Fill&& fill) {
    uint8_t pad[64];
    const uint8_t* p = t + s;
    const unsigned limit = n - s < 64 ? unsigned(n - s) : 64;
    if (limit < 64) {
        std::memset(pad, 0x80, sizeof pad);
        std::memcpy(pad, p, limit);
        p = pad;
    }
    const L lanes(p);
    Block b{};
    // Bytes above 0x7F fall outside every range and equal no ASCII byte, so
    // the ASCII masks need no clearing where other characters are, only past
    // the known bytes.
    b.letter = lanes.in_range('a', 26, 0x20);
    b.digit = lanes.in_range('0', 10);
    b.space = lanes.space();
    const uint64_t high = lanes.high();
    if (!high) {
        b.known = 64;
        b.full = true;
    } else {
        b.known = unsigned(std::countr_zero(high));
        if (b.known < limit) {
            b.known = wide(p, lanes.in_range(0xC0, 0x40), limit, b);
            // Classified to its end, the block is full as one of ASCII is,
            // unless it ends in a character of three bytes: a word of kanji
            // or kana there mostly outruns a block from its start as well.
            b.full |= b.known == 64 && (p[63] < 0x80 || (p[62] & 0xE0) == 0xC0);
        }
    }
    b.rescan = b.known;
    const uint64_t known = b.known == 64 ? ~uint64_t(0) : (uint64_t(1) << b.known) - 1;
    b.letter &= known;
    b.upper &= known;
    b.digit &= known;
    b.space &= known;
    b.other = known & ~(b.letter | b.digit | b.space);
    fill(lanes, b, known);
    return b;
}

// For families whose masks stand for ASCII only.
inline unsigned ascii_only(const uint8_t*, uint64_t, unsigned, Block& b) { return b.known; }

inline bool has(uint64_t m, unsigned j) { return (m >> j) & 1; }

// End of the run of m's bits from j (< 64); 64 when it reaches the block's
// end.
inline unsigned run_end(uint64_t m, unsigned j) { return j + unsigned(std::countr_zero(~(m >> j))); }

// e if the byte at e is known (so the run that ends there is whole), else 0.
inline unsigned whole(const Block& b, unsigned e) { return e < b.known ? e : 0; }

// The block scanners return the end of the piece at i (< known) as an
// offset into the block, or 0 when the block cannot tell; each follows the
// per-character scanner of its family, restricted to ASCII.

// \p{N}{1,max_digits} (max_digits 0: no limit).
inline unsigned digits_fast(const Block& b, unsigned i, unsigned max_digits) {
    const unsigned r = run_end(b.digit, i);
    if (max_digits && r - i >= max_digits) return i + max_digits;
    return whole(b, r);
}

// The white-space alternatives: with `line_breaks`, \s*[\r\n]+ first (up to
// the run's last line break); then \s+(?!\S), \s+.  With `digits_exception`
// a run followed by a digit stays whole (an earlier stage ended the text
// there).
inline unsigned space_fast(const Block& b, unsigned i, bool line_breaks, bool digits_exception) {
    const unsigned e = run_end(b.space, i);
    if (e >= b.known) return 0;
    if (line_breaks) {
        if (const uint64_t breaks = b.line & ((uint64_t(1) << e) - 1) & ~((uint64_t(1) << i) - 1))
            return 64 - unsigned(std::countl_zero(breaks));
    }
    if (e - i == 1 || (digits_exception && has(b.digit, e))) return e;
    return e - 1;
}

// The run of other bytes from q and the bytes that may trail it (`trail`).
inline unsigned punct_fast(const Block& b, unsigned q, uint64_t trail) {
    const unsigned e = run_end(b.other, q);
    if (e >= b.known) return 0;
    return whole(b, run_end(trail, e));
}

// The end of the word at i (a bit of `word`), or 0.
inline unsigned word_fast(const Block& b, unsigned i) { return whole(b, run_end(b.letter, i + 1)); }

// Whether the text from s starts with eight ASCII bytes, where a block of a
// family that classifies ASCII only starts.  Text of other scripts has a few
// ASCII bytes between its characters: there the per-character scanners go
// on, and a block starts only where it would tell more than a piece or two.
inline bool ascii_ahead(const uint8_t* t, size_t n, size_t s) {
    if (t[s] >= 0x80 || n - s < 8) return false;
    uint64_t w;
    std::memcpy(&w, t + s, 8);
    return !(w & 0x8080808080808080);
}

// A piece that the block cannot tell is rare: its scanner stays out of the
// block loop, whose registers it would take.
template <class End>
[[gnu::noinline]] size_t end_aside(End& end, size_t s) {
    return end(s);
}

// The loop over pieces, around the scanners of one family so that they are
// inlined into it: `ahead(s)` says whether a block from s is worth
// classifying, `block(s)` classifies it, `fast(block, base, i)` is the block
// scanner, `end(s)` the per-character one.  A piece that the block cannot
// tell goes to a block from its own start if the block was full, else to the
// per-character scanner.  Fills ends[0..) with at most `max` piece ends from
// `start` (below n, the text's size); returns how many.
template <class Ahead, class Classify, class Fast, class End>
[[gnu::always_inline]] inline size_t fill_ends(size_t n, size_t start, size_t* ends, size_t max, Ahead&& ahead, Classify&& block, Fast&& fast,
                 End&& end) {
    size_t k = 0, base = start;
    Block b{};
    for (size_t s = start; k < max && s < n;) {
        if (s - base >= b.rescan) {
            while (!ahead(s)) {
                ends[k++] = s = end(s);
                if (k == max || s == n) return k;
            }
            b = block(base = s);
        }
        unsigned i = unsigned(s - base);
        while (i < b.known) {
            const unsigned e = fast(b, base, i);
            if (!e) break;
            ends[k++] = base + e;
            i = e;
            if (k == max) return k;
        }
        s = base + i;
        if (i >= b.known) continue;
        if (b.full && i > 0) {
            b.rescan = i;
            continue;
        }
        ends[k++] = s = end_aside(end, s);
    }
    return k;
}

}  // namespace vantrel::blocks
