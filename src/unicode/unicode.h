// Character classes, the code points of a property, UTF-8 stepping and the
// quoted form of strings, from tables generated out of the Unicode 16.0.0
// character database (tools/gen_unicode.py), the version the reference's
// split patterns classify by.  Code points unassigned in 16.0.0 are class 'O'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::unicode {

// 'U' Lu, 'l' Ll, 'L' other letters (Lt Lm Lo), 'm' marks, 'N' numbers,
// 'S' white space, 'O' everything else.
using CharClass = char;

CharClass class_of(uint32_t c);         // cased: U l L m N S O
CharClass coarse_class_of(uint32_t c);  // uncased: L N S O (marks are 'O')

bool is_letter(uint32_t c);
bool is_mark(uint32_t c);
bool is_number(uint32_t c);
// A number as the reference's Digits stage sees it: general category N of
// Unicode 17.0.0, the version of its character library, which is newer than
// its regex engine's.  A superset of is_number, larger only above the BMP.
bool is_numeric(uint32_t c);
bool is_punct_symbol(uint32_t c);  // \p{P} or \p{S}
bool is_upper(uint32_t c);
bool is_lower(uint32_t c);
bool is_white_space(uint32_t c);
// [^\s\p{L}\p{N}], or [^\s\p{L}\p{M}\p{N}] with marks_excluded.
bool is_other(uint32_t c, bool marks_excluded);

// Short name of c's general category ("Lu", "Mn", "Cn", ...).
std::string_view general_category(uint32_t c);

// The Unicode version of the classes and properties here (normalisation has
// its own: normalize.h).
std::string_view class_version();

struct CodeRange {
    uint32_t first, last;  // inclusive
};

// The code points of a property, sorted, disjoint and non-adjacent, so that
// another regex engine can be given them in place of its own (older) tables.
// Names, matched exactly:
//   a general category by its short name (Lu ... Cn) or its long one
//   (Uppercase_Letter ... Unassigned); a group: L M N P S Z C (Letter Mark
//   Number Punctuation Symbol Separator Other) and LC (Cased_Letter: Lu Ll
//   Lt); White_Space, which is also the reference engine's \s; Word, its \w
//   (letters, marks, Nd, Pc, the other Alphabetic characters, and U+00B2
//   U+00B3 U+00B9 U+00BC-U+00BE, which it counts as word characters).  Its \d
//   is Nd.  Numeric: the code points of is_numeric.
// nullopt for any other name.  The lists live as long as the program.
std::optional<std::span<const CodeRange>> property_ranges(std::string_view name);

bool is_grapheme_extend(uint32_t c);
// Printable in the sense of Python's str.isprintable (not Cc Cf Cs Co Cn Zl
// Zp, and not Zs other than U+0020).
bool is_printable(uint32_t c);

// UTF-8 length from the lead byte of a valid sequence.
inline size_t utf8_len(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Decodes the valid UTF-8 character at p; sets len to its byte length.
inline uint32_t decode_utf8(const uint8_t* p, size_t& len) {
    const uint8_t b = p[0];
    if (b < 0x80) { len = 1; return b; }
    if (b < 0xE0) { len = 2; return (uint32_t(b & 0x1F) << 6) | (p[1] & 0x3F); }
    if (b < 0xF0) {
        len = 3;
        return (uint32_t(b & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    }
    len = 4;
    return (uint32_t(b & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
           (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

void append_utf8(std::string& out, uint32_t c);

bool is_valid_utf8(std::string_view bytes);

// The quoted form used in messages and repr: double quotes around, with
// \\ \" \t \r \n \0 escapes, \u{hex} for other non-printable characters and
// for Grapheme_Extend characters.  `bytes` is valid UTF-8.
std::string quoted(std::string_view bytes);

}  // namespace vantrel::unicode
