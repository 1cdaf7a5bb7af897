// Three Isolated split stages run one after the other, each searching every
// span of the previous stage as a text of its own: digit groups, runs of CJK
// ideographs and kana, then the word pattern.
#include "cjk.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "../unicode/unicode.h"

namespace vantrel {

namespace {

// Character properties, one bit each; kPunct is \p{P} or \p{S}.  Characters
// with no bit (controls, format characters, unassigned) match no stage
// except as the optional prefix of a word.
enum : uint8_t { kLetter = 1, kMark = 2, kNumber = 4, kPunct = 8, kSpace = 16 };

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
inline bool in_cjk_ranges(uint32_t c) { return (c >= 0x4E00 && c <= 0x9FA5) || (c >= 0x3040 && c <= 0x30FF); }

[[gnu::noinline]] uint8_t props_non_ascii(const uint8_t* p, size_t& len) {
    const uint32_t c = unicode::decode_utf8(p, len);
    switch (unicode::class_of(c)) {
        case 'U':
        case 'l':
        case 'L': return kLetter;
        case 'm': return kMark;
        case 'N': return kNumber;
        case 'S': return kSpace;
        default: return unicode::is_punct_symbol(c) ? kPunct : 0;
    }
}

inline bool is_line_break(uint8_t b) { return b == '\r' || b == '\n'; }
inline bool is_ascii_letter(uint8_t b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }

// One span as the text being searched: its end is the text's end.
struct Span {
    const uint8_t* t;
    size_t e;

    uint8_t props_at(size_t i, size_t& len) const {
        if (t[i] < 0x80) {
            len = 1;
            return kAsciiProps[t[i]];
        }
        return props_non_ascii(t + i, len);
    }

    size_t run(size_t i, uint8_t any) const {
        size_t len;
        while (i < e && (props_at(i, len) & any)) i += len;
        return i;
    }

    // \s*[\r\n]+ first, then \s+(?!\S) and \s+, from the white space at i.
    size_t space_end(size_t i) const {
        size_t last = i, after_break = 0, count = 0, len;
        while (i < e && (props_at(i, len) & kSpace)) {
            if (is_line_break(t[i])) after_break = i + 1;
            last = i;
            i += len;
            ++count;
        }
        if (after_break) return after_break;
        return (i == e || count == 1) ? i : last;
    }
};

// Each matcher returns the end of the match at i, or 0 for none.  The first
// two stages ask one question per character, not for all its properties.
size_t match_digits(const Span& x, size_t i) {
    size_t m = i, len;
    for (int count = 0; count < 3 && m < x.e; ++count, m += len) {
        const bool number = x.t[m] < 0x80 ? (len = 1, unsigned(x.t[m] - '0') < 10)
                                          : unicode::is_number(unicode::decode_utf8(x.t + m, len));
        if (!number) break;
    }
    return m > i ? m : 0;
}

size_t match_cjk(const Span& x, size_t i) {
    size_t m = i, len;
    while (m < x.e && x.t[m] >= 0xE3 && x.t[m] <= 0xE9 && in_cjk_ranges(unicode::decode_utf8(x.t + m, len))) m += len;
    return m > i ? m : 0;
}

size_t match_word(const Span& x, size_t i) {
    const uint8_t b = x.t[i];
    size_t cl, len;
    const uint8_t cp = x.props_at(i, cl);
    if ((cp & kPunct) && b < 0x80 && i + 1 < x.e && is_ascii_letter(x.t[i + 1])) {
        size_t m = i + 1;
        while (m < x.e && is_ascii_letter(x.t[m])) ++m;
        return m;
    }
    if (cp & (kLetter | kMark)) return x.run(i, kLetter | kMark);
    if (!(cp & (kLetter | kPunct)) && !is_line_break(b) && i + cl < x.e &&
        (x.props_at(i + cl, len) & (kLetter | kMark)))
        return x.run(i + cl, kLetter | kMark);
    const size_t p = (b == ' ' && i + 1 < x.e) ? i + 1 : i;
    if (x.props_at(p, len) & kPunct) {
        size_t m = x.run(p, kPunct);
        while (m < x.e && is_line_break(x.t[m])) ++m;
        return m;
    }
    if (cp & kSpace) return x.space_end(i);
    return 0;
}

// Where a stage's match may start: the top bit of each byte of an
// eight-byte word at which it may, clear only for ASCII bytes at which it
// never does, so that the stage steps over those eight at a time without
// asking (most of a text has neither digits nor CJK characters).
constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
inline uint64_t may_start_digits(uint64_t w) {
    // Per byte with the top bit cleared, so that no sum carries into the
    // next byte: x + 0x50 has its top bit set from '0' on, x + 0x46 from ':'.
    const uint64_t x = w & ~kHigh;
    return (w | ((x + (0x80 - '0') * kOnes) & ~(x + (0x80 - '9' - 1) * kOnes))) & kHigh;
}
inline uint64_t may_start_cjk(uint64_t w) { return w & kHigh; }
inline uint64_t may_start_any(uint64_t) { return kHigh; }

// The first byte from i below e at which `MayStart` holds, or e.
template <uint64_t (*MayStart)(uint64_t)>
size_t next_start(const uint8_t* t, size_t i, size_t e) {
    if (i < e && (MayStart(t[i] * kOnes) & 0x80)) return i;  // inside CJK text: at once
    for (; i + 8 <= e; i += 8) {
        uint64_t w;
        std::memcpy(&w, t + i, 8);
        if (const uint64_t m = MayStart(w)) {
            if constexpr (std::endian::native == std::endian::little) return i + (std::countr_zero(m) >> 3);
            else return i + (std::countl_zero(m) >> 3);
        }
    }
    for (; i < e; ++i)
        if (MayStart(t[i] * kOnes) & 0x80) return i;
    return e;
}

// The Isolated split: every match is a piece and so is every gap between
// matches.
template <size_t (*Match)(const Span&, size_t), uint64_t (*MayStart)(uint64_t)>
void split_stage(const uint8_t* t, const std::vector<ByteSpan>& from, std::vector<ByteSpan>& to) {
    to.clear();
    for (const ByteSpan span : from) {
        const Span x{t, span.end};
        size_t c = span.start, i = span.start;
        while (i < span.end) {
            if ((i = next_start<MayStart>(t, i, span.end)) == span.end) break;
            if (const size_t m = Match(x, i)) {
                if (c < i) to.push_back({c, i});
                to.push_back({i, m});
                c = i = m;
            } else {
                i += unicode::utf8_len(t[i]);
            }
        }
        if (c < span.end) to.push_back({c, span.end});
    }
}

}  // namespace

void split_cjk(std::string_view text, std::vector<ByteSpan>& spans, std::vector<ByteSpan>& scratch) {
    spans.clear();
    scratch.clear();
    if (text.empty()) return;
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    spans.push_back({0, text.size()});
    split_stage<match_digits, may_start_digits>(t, spans, scratch);
    split_stage<match_cjk, may_start_cjk>(t, scratch, spans);
    split_stage<match_word, may_start_any>(t, spans, scratch);
    spans.swap(scratch);
}

}  // namespace vantrel
