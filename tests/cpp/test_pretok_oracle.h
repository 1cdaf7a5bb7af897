// The regex oracle for the hand-written splitters: PCRE2 run as an Isolated
// split (every match a piece, every gap between matches a piece), random
// texts over an alphabet that exercises every class boundary, and the shared
// corpora.
#pragma once

#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"
#include "pretok/block.h"
#include "unicode/unicode.h"

namespace pretok_oracle {

using vantrel::ByteSpan;

// The class body (no brackets) of a property's code-point ranges.
inline std::string class_body(std::string_view property) {
    const auto ranges = vantrel::unicode::property_ranges(property);
    if (!ranges) throw std::runtime_error("oracle: no property " + std::string(property));
    std::string out;
    char buf[40];
    for (const auto& r : *ranges) {
        std::snprintf(buf, sizeof buf, "\\x{%x}-\\x{%x}", r.first, r.last);
        out += buf;
    }
    return out;
}

// PCRE2 classifies by its own Unicode tables, of another version than ours
// and the reference's, and its \s leaves out U+0085: the oracle spells every
// \p{..}, \s and \S out as the code-point ranges of our tables.  (Only what
// the oracle's patterns use: no \S inside a class, no nested classes.)
inline std::string with_explicit_classes(const std::string& p) {
    std::string out;
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        const char ch = p[i];
        if (ch == '\\' && i + 1 < p.size()) {
            const char next = p[i + 1];
            std::string body;
            bool negated = false;
            size_t end = i + 1;
            if (next == 'p' && i + 2 < p.size() && p[i + 2] == '{') {
                end = p.find('}', i);
                body = class_body(std::string_view(p).substr(i + 3, end - i - 3));
            } else if (next == 's' || next == 'S') {
                body = class_body("White_Space");
                negated = next == 'S';
                if (negated && in_class) throw std::runtime_error("oracle: \\S inside a class");
            } else {
                out.append(p, i, 2);
                ++i;
                continue;
            }
            out += in_class ? body : (negated ? "[^" : "[") + body + "]";
            i = end;
            continue;
        }
        if (ch == '[' && !in_class) in_class = true;
        else if (ch == ']' && in_class && out.back() != '[' && !(out.back() == '^' && out[out.size() - 2] == '['))
            in_class = false;
        out += ch;
    }
    return out;
}

class Pattern {
public:
    explicit Pattern(const std::string& text) {
        const std::string p = with_explicit_classes(text);
        int err;
        PCRE2_SIZE off;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
        if (!code_) throw std::runtime_error("oracle pattern does not compile: " + text);
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }

    // Each span of `from`, searched as a text of its own, split into matches
    // and the gaps between them.
    void split(std::string_view text, const std::vector<ByteSpan>& from, std::vector<ByteSpan>& to) const {
        to.clear();
        for (const ByteSpan span : from) {
            const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() + span.start);
            const size_t n = span.end - span.start;
            size_t c = 0, i = 0;
            while (i < n) {
                const int rc = pcre2_match(code_, subject, n, i, PCRE2_NO_UTF_CHECK, data_, nullptr);
                if (rc < 0) break;
                const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
                if (ov[0] == ov[1]) {
                    i = ov[1] + vantrel::unicode::utf8_len(subject[ov[1]]);
                    continue;
                }
                if (c < ov[0]) to.push_back({span.start + c, span.start + ov[0]});
                to.push_back({span.start + ov[0], span.start + ov[1]});
                c = i = ov[1];
            }
            if (c < n) to.push_back({span.start + c, span.end});
        }
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

// Patterns applied in order, each splitting the pieces of the one before.
inline std::vector<ByteSpan> split_all(const std::vector<const Pattern*>& stages, std::string_view text) {
    std::vector<ByteSpan> spans, next;
    if (!text.empty()) spans.push_back({0, text.size()});
    for (const Pattern* p : stages) {
        p->split(text, spans, next);
        spans.swap(next);
    }
    return spans;
}

// Groups of characters drawn with equal weight, then a member of the group.
inline const std::vector<std::vector<uint32_t>>& alphabet() {
    static const std::vector<std::vector<uint32_t>> groups = {
        {'a', 'b', 's', 't', 'd', 'm', 'l', 'r', 'v', 'e', 'x'},
        {'A', 'B', 'S', 'T', 'D', 'M', 'L', 'R', 'V', 'E', 'X'},
        {'\''},
        {0x01C5, 0x01C8, 0x01CB, 0x01F2, 0x1F88, 0x1FBC, 0x1FFC},                  // Lt
        {0x00C9, 0x00E9, 0x03A9, 0x03C9, 0x0416, 0x0436, 0x00DF, 0x017F, 0x212A,  // Lu Ll, long s, Kelvin
         0x0130, 0x0131, 0x1D400, 0x1D41A},
        {0x02B0, 0x1D43, 0x30FC, 0x05D0, 0x0639, 0x0E01, 0x3131, 0x20000},        // Lm Lo
        {0x0301, 0x0903, 0x20DD, 0x3099, 0x1D167},                                // Mn Mc Me
        {'0', '1', '5', '9', 0x0663, 0x096C, 0xFF10, 0x00B2, 0x216B, 0x00BD, 0x1D7CE},
        {' '},
        {' ', '\t', '\r', '\n', 0x0B, 0x0C, 0x00A0, 0x3000, 0x0085, 0x2028, 0x2029, 0x1680, 0x2003},
        {'!', '.', ',', '/', '-', '_', '(', '"', '#', '$', '+', '<', '=', '@', '[', '\\', ']', '^', '`', '{', '|',
         '~', ';', ':', '?', '*', '&', '%'},
        {0x00AB, 0x2014, 0x3002, 0x3001, 0x30FB, 0x309B, 0x30A0, 0x20AC, 0x00A9, 0x00B0, 0x2211, 0x1F600,
         0x1F389, 0x1F3FB},
        {0x4E2D, 0x65E5, 0x9FA5, 0x9FA6, 0x306E, 0x3042, 0x30AB, 0x30FF, 0x3400, 0xD55C, 0xAC00},
        {0x01, 0x1F, 0x7F, 0x200B, 0xFEFF, 0x00AD, 0xE000, 0x0378, 0x180E},
        // Assigned in 15.1 and 16.0 (letters, a case pair, marks, digits,
        // symbols), a letter that 17.0 moved from Ll to Lo, and characters
        // of 17.0, which the classes' version leaves unassigned.
        {0x2EBF0, 0x1C89, 0x1C8A, 0x10D4E, 0x105C0, 0x0295, 0xA7CE, 0xA7CF, 0x10D50, 0x10D70},
        {0x0897, 0x113B8, 0x1171E, 0x1ACF, 0x10D40, 0x11DE0, 0x16FF4, 0x2427, 0x2FFC, 0x10D6E, 0x20C1, 0x2B96},
    };
    return groups;
}

inline std::string random_text(std::mt19937_64& rng, size_t max_chars) {
    const auto& groups = alphabet();
    std::string s;
    const size_t n = 1 + rng() % max_chars;
    for (size_t k = 0; k < n; ++k) {
        const auto& g = groups[rng() % groups.size()];
        vantrel::unicode::append_utf8(s, g[rng() % g.size()]);
    }
    return s;
}

// Texts of up to a few hundred bytes, mostly ASCII words, numbers,
// punctuation and runs of white space, half of them with a character of the
// alphabet above now and then: the edges of the scanners' 64-byte blocks
// (pieces across them, runs that reach a block's end, a non-ASCII byte or
// the text's end) fall everywhere.
inline std::string random_ascii_text(std::mt19937_64& rng) {
    static const char* const atoms[] = {
        "a",  "B",   "the",  "Word",  "HTML", "xY",   "don't", "DON'T", "'s",    "'Re", "'ll", "'D",  "'",
        "0",  "42",  "2024", "12345", " ",    " ",    " ",     "  ",    "     ", "\t",  "\n",  "\r\n", "\n\n",
        " \n", "\r",  "\x0b", "\x0c",  ".",    ",",    "!?",    "/",     "//",    "->",  "(",    "\"",  "#",
        "@",  "_",   "\x01", "\x7f"};
    const auto& groups = alphabet();
    const bool mixed = rng() % 2;
    std::string s;
    for (size_t k = 0, n = 1 + rng() % 160; k < n; ++k) {
        if (mixed && rng() % 16 == 0) {
            const auto& g = groups[rng() % groups.size()];
            vantrel::unicode::append_utf8(s, g[rng() % g.size()]);
        } else {
            s += atoms[rng() % std::size(atoms)];
        }
    }
    return s;
}

// Texts of up to several hundred bytes in the scripts of two and three bytes
// a character (Latin with diacritics, Greek, Cyrillic, Hebrew, Arabic, CJK,
// kana, Hangul), whole ranges of them with their punctuation, marks, digits
// and white space, as words of one script or mixed between ASCII spaces and
// punctuation, now and then a character of the alphabet above: characters
// across the edges of the scanners' blocks, and every class inside them.
inline std::string random_script_text(std::mt19937_64& rng) {
    static const std::pair<uint32_t, uint32_t> ranges[] = {
        {0x0430, 0x044F}, {0x0410, 0x042F}, {0x0400, 0x04FF}, {0x00C0, 0x00FF}, {0x00A0, 0x00BF},
        {0x0100, 0x02FF}, {0x0300, 0x036F}, {0x0370, 0x03FF}, {0x05D0, 0x05EA}, {0x0620, 0x066F},
        {0x4E00, 0x4E80}, {0x3040, 0x30FF}, {0x3000, 0x303F}, {0xFF00, 0xFF5F}, {0xAC00, 0xAC40},
        {0x2000, 0x206F}, {0x1E00, 0x1FFF},
    };
    static const char* const gaps[] = {" ", " ", " ", "  ", "\n", ", ", ".", "-", "'s", "'", "1", "42", "\t", " (", "/"};
    const auto& groups = alphabet();
    std::string s;
    for (size_t w = 0, words = 1 + rng() % 40; w < words; ++w) {
        const bool mixed = rng() % 4 == 0;
        const auto* range = &ranges[rng() % std::size(ranges)];
        for (size_t k = 0, n = 1 + rng() % 24; k < n; ++k) {
            if (mixed) range = &ranges[rng() % std::size(ranges)];
            if (rng() % 32 == 0) {
                const auto& g = groups[rng() % groups.size()];
                vantrel::unicode::append_utf8(s, g[rng() % g.size()]);
            } else {
                vantrel::unicode::append_utf8(s, range->first + uint32_t(rng() % (range->second - range->first + 1)));
            }
        }
        s += gaps[rng() % std::size(gaps)];
    }
    return s;
}

// Every character of two bytes, each inside runs of Latin-1 and of
// Cyrillic letters of both cases (the letters the blocks tell by their
// bytes alone, in blocks dense enough for that), beside ASCII, at every
// offset from a block's start.
inline std::string two_byte_sweep() {
    std::string s;
    for (uint32_t c = 0x80; c < 0x800; ++c) {
        for (const uint32_t w : {0x0416u, 0x0436u, c, 0x0451u, 0x042Fu, c, c, 0x0469u, uint32_t('a'), c})
            vantrel::unicode::append_utf8(s, w);
        s += c % 3 ? " " : ". ";
        for (const uint32_t w : {0x00C0u, c, 0x00E9u, 0x00DFu, c, 0x00DEu, 0x00FFu, c, uint32_t('Z')})
            vantrel::unicode::append_utf8(s, w);
        s.append(c % 7, ' ');
    }
    return s;
}

// Every character from U+4DC0 to U+A00F (the ideographs, which the blocks
// tell by their bytes, and the symbols and syllables on either side), in
// runs of up to 16 between kana, punctuation, white space and ASCII, at
// every offset from a block's start.
inline std::string ideograph_sweep() {
    static const char* const between[] = {"\xE3\x81\xAE", "\xE4\xB7\xBF", "\xE3\x80\x81", " ", "\xEA\x80\x80", "a", ""};
    std::string s;
    for (uint32_t c = 0x4DC0; c < 0xA010; ++c) {
        vantrel::unicode::append_utf8(s, c);
        if (c % 16 == 0 || c % 23 == 0) s += between[c % std::size(between)];
    }
    return s;
}

// Number of random texts per configuration: VANTREL_DIFF_STRINGS or the
// default.
inline size_t string_count(size_t fallback) {
    const char* v = std::getenv("VANTREL_DIFF_STRINGS");
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

inline std::string read_corpus(const std::string& name) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) harness::skip("no test data (VANTREL_TEST_CACHE)");
    std::ifstream in(dir + "/corpus/" + name + ".txt", std::ios::binary);
    if (!in) harness::skip("missing corpus " + name);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline const char* const kCorpora[] = {"en_brown", "code_python", "code_c", "man_ja",
                                       "man_zh_CN", "man_ru", "man_de", "man_fr"};

// Pieces shown as «a|b|c» with code points outside printable ASCII escaped.
inline std::string show(std::string_view text, const std::vector<ByteSpan>& spans) {
    std::string out;
    for (size_t k = 0; k < spans.size(); ++k) {
        if (k) out += '|';
        for (size_t i = spans[k].start; i < spans[k].end;) {
            size_t len;
            const uint32_t c = vantrel::unicode::decode_utf8(reinterpret_cast<const uint8_t*>(text.data()) + i, len);
            char buf[16];
            if (c >= 0x20 && c < 0x7F && c != '|') {
                out += char(c);
            } else {
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            }
            i += len;
        }
    }
    return out;
}

inline bool same(const std::vector<ByteSpan>& a, const std::vector<ByteSpan>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].start != b[k].start || a[k].end != b[k].end) return false;
    return true;
}

// The pieces of `split(text)` with the blocks classified each way this
// machine can: SSE2 (or the plain loop) and, where the CPU has it, AVX2.
// The two must cut alike; the machine's own choice is restored after.
template <class Split>
std::vector<ByteSpan> on_every_block_path(Split split, std::string_view text) {
    const bool avx2 = vantrel::blocks::avx2_blocks();
    vantrel::blocks::use_avx2_blocks(false);
    const std::vector<ByteSpan> base = split(text);
    if (vantrel::blocks::use_avx2_blocks(true) && !same(base, split(text)))
        harness::fail(__FILE__, __LINE__, "AVX2 blocks cut «" + show(text, split(text)) + "», SSE2 ones «" +
                                              show(text, base) + "»");
    vantrel::blocks::use_avx2_blocks(avx2);
    return base;
}

// Compares `ours` with the oracle on random texts and on every corpus file;
// reports the first differences and their number.
template <class Ours>
void differential(const std::string& label, const std::vector<const Pattern*>& stages, Ours ours, size_t count) {
    std::mt19937_64 rng(0x5eed);
    size_t differ = 0;
    const auto compare = [&](std::string_view text) {
        const std::vector<ByteSpan> want = split_all(stages, text), got = ours(text);
        if (same(want, got) || ++differ > 5) return;
        // Show the neighbourhood of the first differing piece.
        size_t k = 0;
        while (k < want.size() && k < got.size() && want[k].start == got[k].start && want[k].end == got[k].end) ++k;
        const auto near = [&](const std::vector<ByteSpan>& v) {
            const size_t from = k > 2 ? k - 2 : 0, to = std::min(v.size(), k + 3);
            return show(text, std::vector<ByteSpan>(v.begin() + from, v.begin() + to));
        };
        harness::fail(__FILE__, __LINE__, label + ": oracle «" + near(want) + "» scanner «" + near(got) + "»");
    };
    for (size_t k = 0; k < count; ++k) compare(random_text(rng, 16));
    for (size_t k = 0; k < count / 4; ++k) compare(random_ascii_text(rng));
    for (size_t k = 0; k < count / 4; ++k) compare(random_script_text(rng));
    compare(two_byte_sweep());
    compare(ideograph_sweep());
    if (!harness::data_dir().empty())
        for (const char* name : kCorpora) compare(read_corpus(name));
    if (differ) harness::fail(__FILE__, __LINE__, label + ": " + std::to_string(differ) + " texts differ");
}

}  // namespace pretok_oracle
