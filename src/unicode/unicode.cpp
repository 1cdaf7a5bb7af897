#include "unicode/unicode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "unicode/tables.h"

namespace vantrel::unicode {

namespace {

namespace t = tables;

inline bool bmp_bit(const uint64_t* bits, uint32_t c) { return (bits[c >> 6] >> (c & 63)) & 1; }

// Binary search over the sorted pairs; at most nine probes for the longest list.
bool in_ranges(const t::RangeList& list, uint32_t c) {
    uint32_t lo = 0, hi = list.size;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const t::Range& r = list.ranges[mid];
        if (c < r.first) hi = mid;
        else if (c > r.last) lo = mid + 1;
        else return true;
    }
    return false;
}

inline bool in_class(const uint64_t* bmp, const t::RangeList& supp, uint32_t c) {
    return c < 0x10000 ? bmp_bit(bmp, c) : in_ranges(supp, c);
}

bool in_table(const t::BitTable& table, uint32_t c) {
    if (c >= table.limit) return false;
    const uint64_t word = table.blocks[size_t(table.index[c >> 8]) * 4 + ((c >> 6) & 3)];
    return (word >> (c & 63)) & 1;
}

}  // namespace

bool is_white_space(uint32_t c) {
    if (c < 0x80) return t::ascii_class[c] == 'S';
    for (const t::Range& r : t::white_space)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

bool is_letter(uint32_t c) { return in_class(t::bmp_letter, t::supp_letter, c); }
bool is_mark(uint32_t c) { return in_class(t::bmp_mark, t::supp_mark, c); }
bool is_number(uint32_t c) { return in_class(t::bmp_number, t::supp_number, c); }
bool is_numeric(uint32_t c) { return is_number(c) || (c >= 0x10000 && in_ranges(t::numeric_extra, c)); }
bool is_punct_symbol(uint32_t c) { return in_class(t::bmp_punct_symbol, t::supp_punct_symbol, c); }
bool is_upper(uint32_t c) { return in_class(t::bmp_upper, t::supp_upper, c); }
bool is_lower(uint32_t c) { return in_class(t::bmp_lower, t::supp_lower, c); }

// General categories are disjoint, so testing letters first (the most common
// class in text) gives the same answer as any other order, in fewer reads.
CharClass class_of(uint32_t c) {
    if (c < 0x80) return t::ascii_class[c];
    if (c < 0x10000) {
        const size_t w = c >> 6;
        const unsigned s = c & 63;
        if ((t::bmp_letter[w] >> s) & 1) {
            if ((t::bmp_upper[w] >> s) & 1) return 'U';
            return ((t::bmp_lower[w] >> s) & 1) ? 'l' : 'L';
        }
        if ((t::bmp_mark[w] >> s) & 1) return 'm';
        if ((t::bmp_number[w] >> s) & 1) return 'N';
        return is_white_space(c) ? 'S' : 'O';
    }
    if (in_ranges(t::supp_letter, c)) {
        if (in_ranges(t::supp_upper, c)) return 'U';
        return in_ranges(t::supp_lower, c) ? 'l' : 'L';
    }
    if (in_ranges(t::supp_mark, c)) return 'm';
    return in_ranges(t::supp_number, c) ? 'N' : 'O';
}

CharClass coarse_class_of(uint32_t c) {
    if (c < 0x80) return t::ascii_coarse_class[c];
    if (is_letter(c)) return 'L';
    if (is_number(c)) return 'N';
    return is_white_space(c) ? 'S' : 'O';
}

bool is_other(uint32_t c, bool marks_excluded) {
    return coarse_class_of(c) == 'O' && !(marks_excluded && is_mark(c));
}

namespace {

constexpr size_t kCategories = std::size(t::gc_names);
constexpr uint32_t kLastCodePoint = 0x10FFFF;

// A property: the categories it holds (bit i: gc_names[i]) and the ranges it
// adds to them.
struct Property {
    std::string_view name;
    uint32_t categories;
    const t::Range* extra;
    size_t extra_size;
};

constexpr uint32_t gc_bit(std::string_view name) {
    for (size_t i = 0; i < kCategories; ++i)
        if (t::gc_names[i] == name) return uint32_t(1) << i;
    return 0;
}

// Every category whose short name starts with `group`.
constexpr uint32_t gc_group(char group) {
    uint32_t bits = 0;
    for (size_t i = 0; i < kCategories; ++i)
        if (t::gc_names[i][0] == group) bits |= uint32_t(1) << i;
    return bits;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, kCategories> kLongNames = {{
    {"Lu", "Uppercase_Letter"}, {"Ll", "Lowercase_Letter"}, {"Lt", "Titlecase_Letter"},
    {"Lm", "Modifier_Letter"}, {"Lo", "Other_Letter"}, {"Mn", "Nonspacing_Mark"},
    {"Mc", "Spacing_Mark"}, {"Me", "Enclosing_Mark"}, {"Nd", "Decimal_Number"},
    {"Nl", "Letter_Number"}, {"No", "Other_Number"}, {"Pc", "Connector_Punctuation"},
    {"Pd", "Dash_Punctuation"}, {"Ps", "Open_Punctuation"}, {"Pe", "Close_Punctuation"},
    {"Pi", "Initial_Punctuation"}, {"Pf", "Final_Punctuation"}, {"Po", "Other_Punctuation"},
    {"Sm", "Math_Symbol"}, {"Sc", "Currency_Symbol"}, {"Sk", "Modifier_Symbol"},
    {"So", "Other_Symbol"}, {"Zs", "Space_Separator"}, {"Zl", "Line_Separator"},
    {"Zp", "Paragraph_Separator"}, {"Cc", "Control"}, {"Cf", "Format"},
    {"Cs", "Surrogate"}, {"Co", "Private_Use"}, {"Cn", "Unassigned"},
}};

std::vector<Property> all_properties() {
    std::vector<Property> out;
    for (const auto& [short_name, long_name] : kLongNames) {
        out.push_back({short_name, gc_bit(short_name), nullptr, 0});
        out.push_back({long_name, gc_bit(short_name), nullptr, 0});
    }
    const std::pair<std::string_view, std::string_view> groups[] = {
        {"L", "Letter"}, {"M", "Mark"},      {"N", "Number"}, {"P", "Punctuation"},
        {"S", "Symbol"}, {"Z", "Separator"}, {"C", "Other"},
    };
    for (const auto& [short_name, long_name] : groups) {
        out.push_back({short_name, gc_group(short_name[0]), nullptr, 0});
        out.push_back({long_name, gc_group(short_name[0]), nullptr, 0});
    }
    const uint32_t cased = gc_bit("Lu") | gc_bit("Ll") | gc_bit("Lt");
    out.push_back({"LC", cased, nullptr, 0});
    out.push_back({"Cased_Letter", cased, nullptr, 0});
    out.push_back({"White_Space", 0, t::white_space, std::size(t::white_space)});
    out.push_back({"Numeric", gc_group('N'), t::numeric_extra.ranges, t::numeric_extra.size});
    out.push_back({"Word", gc_group('L') | gc_group('M') | gc_bit("Nd") | gc_bit("Pc"), t::word_extra.ranges,
                   t::word_extra.size});
    return out;
}

// The category runs the property holds and its extra ranges, merged.
std::vector<CodeRange> ranges_of(const Property& p) {
    std::vector<CodeRange> parts;
    for (size_t i = 0; i < std::size(t::gc_runs); ++i) {
        if (!((p.categories >> (t::gc_runs[i] & 31)) & 1)) continue;
        const uint32_t end = i + 1 < std::size(t::gc_runs) ? (t::gc_runs[i + 1] >> 5) - 1 : kLastCodePoint;
        parts.push_back({t::gc_runs[i] >> 5, end});
    }
    for (size_t i = 0; i < p.extra_size; ++i) parts.push_back({p.extra[i].first, p.extra[i].last});
    std::sort(parts.begin(), parts.end(), [](const CodeRange& a, const CodeRange& b) { return a.first < b.first; });
    std::vector<CodeRange> out;
    for (const CodeRange& r : parts) {
        if (!out.empty() && r.first <= out.back().last + 1) out.back().last = std::max(out.back().last, r.last);
        else out.push_back(r);
    }
    return out;
}

// Each property's ranges are merged when it is first asked for: merging all
// of them cost ~6 M instructions, which a fresh process paid on its first
// text outside ASCII for the two or three a stage asks about.
struct PropertyTable {
    std::vector<Property> properties = all_properties();
    std::vector<std::vector<CodeRange>> ranges = std::vector<std::vector<CodeRange>>(properties.size());
    std::unique_ptr<std::once_flag[]> made = std::make_unique<std::once_flag[]>(properties.size());
};

}  // namespace

std::string_view general_category(uint32_t c) {
    // The last run starting at or before c.
    const auto* run = std::upper_bound(std::begin(t::gc_runs), std::end(t::gc_runs), c,
                                       [](uint32_t cp, uint32_t entry) { return cp < (entry >> 5); });
    return t::gc_names[run[-1] & 31];
}

std::string_view class_version() { return t::class_version; }

std::optional<std::span<const CodeRange>> property_ranges(std::string_view name) {
    static PropertyTable table;
    for (size_t i = 0; i < table.properties.size(); ++i) {
        if (table.properties[i].name != name) continue;
        std::call_once(table.made[i], [&] { table.ranges[i] = ranges_of(table.properties[i]); });
        return std::span<const CodeRange>(table.ranges[i]);
    }
    return std::nullopt;
}

bool is_grapheme_extend(uint32_t c) { return in_table(t::grapheme_extend, c); }
bool is_printable(uint32_t c) { return in_table(t::printable, c); }

void append_utf8(std::string& out, uint32_t c) {
    char buf[4];
    size_t n;
    if (c < 0x80) {
        out.push_back(char(c));
        return;
    } else if (c < 0x800) {
        buf[0] = char(0xC0 | (c >> 6));
        buf[1] = char(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        buf[0] = char(0xE0 | (c >> 12));
        buf[1] = char(0x80 | ((c >> 6) & 0x3F));
        buf[2] = char(0x80 | (c & 0x3F));
        n = 3;
    } else {
        buf[0] = char(0xF0 | (c >> 18));
        buf[1] = char(0x80 | ((c >> 12) & 0x3F));
        buf[2] = char(0x80 | ((c >> 6) & 0x3F));
        buf[3] = char(0x80 | (c & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* const end = p + bytes.size();
    while (p < end) {
        // Eight ASCII bytes at a time: the common case on real text.
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        const auto cont = [&](ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
        if (b >= 0xC2 && b <= 0xDF) {
            if (end - p < 2 || !cont(1)) return false;
            p += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (end - p < 3 || !cont(1) || !cont(2)) return false;
            // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
            if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] >= 0xA0)) return false;
            p += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (end - p < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
            // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..).
            if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] >= 0x90)) return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string quoted(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* const end = p + bytes.size();
    while (p < end) {
        size_t len;
        const uint32_t c = decode_utf8(p, len);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_printable(c) && !is_grapheme_extend(c)) {
                    out.append(reinterpret_cast<const char*>(p), len);
                } else {
                    out += "\\u{";
                    int shift = 20;
                    while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
                    for (; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xF]);
                    out.push_back('}');
                }
        }
        p += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace vantrel::unicode
