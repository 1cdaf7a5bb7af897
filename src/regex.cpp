#include "regex.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "unicode/unicode.h"

namespace vantrel {

namespace {

using Range = unicode::CodeRange;
constexpr uint32_t kMaxCode = 0x10FFFF;

// A set of code points: sorted, disjoint, non-adjacent inclusive ranges.
using Ranges = std::vector<Range>;

void normalise(Ranges& r) {
    std::sort(r.begin(), r.end(), [](Range a, Range b) { return a.first < b.first; });
    size_t n = 0;
    for (const Range x : r) {
        if (n && x.first <= r[n - 1].last + 1) r[n - 1].last = std::max(r[n - 1].last, x.last);
        else r[n++] = x;
    }
    r.resize(n);
}

Ranges complement(const Ranges& r) {
    Ranges out;
    uint32_t next = 0;
    for (const Range x : r) {
        if (x.first > next) out.push_back({next, x.first - 1});
        next = x.last + 1;
    }
    if (next <= kMaxCode) out.push_back({next, kMaxCode});
    return out;
}

Ranges intersect(const Ranges& a, const Ranges& b) {
    Ranges out;
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        const uint32_t lo = std::max(a[i].first, b[j].first), hi = std::min(a[i].last, b[j].last);
        if (lo <= hi) out.push_back({lo, hi});
        (a[i].last < b[j].last ? i : j)++;
    }
    return out;
}

// The property a name written in a pattern stands for, matched as the
// reference does (case, spaces, '_' and '-' ignored); nullopt for a property
// without exact tables here.
std::optional<Ranges> property_set(std::string_view written) {
    auto loose = [](std::string_view name) {
        std::string out;
        for (const char c : name)
            if (c != ' ' && c != '_' && c != '-') out += char(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string name = loose(written);
    if (name == "any") return Ranges{{0, kMaxCode}};
    if (name == "assigned") return complement(*property_set("Cn"));
    // Names of the reference that are another name of ours.
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"space", "White_Space"}, {"digit", "Nd"}, {"combiningmark", "M"},
    };
    std::string_view canonical;
    for (const auto& [alias, ours] : kAliases)
        if (name == alias) canonical = ours;
    static constexpr std::string_view kNames[] = {
        "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po",
        "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cn",
        "Uppercase_Letter", "Lowercase_Letter", "Titlecase_Letter", "Modifier_Letter", "Other_Letter",
        "Nonspacing_Mark", "Spacing_Mark", "Enclosing_Mark", "Decimal_Number", "Letter_Number", "Other_Number",
        "Connector_Punctuation", "Dash_Punctuation", "Open_Punctuation", "Close_Punctuation",
        "Initial_Punctuation", "Final_Punctuation", "Other_Punctuation", "Math_Symbol", "Currency_Symbol",
        "Modifier_Symbol", "Other_Symbol", "Space_Separator", "Line_Separator", "Paragraph_Separator", "Control",
        "Format", "Private_Use", "Unassigned", "L", "M", "N", "P", "S", "Z", "C", "Letter", "Mark", "Number",
        "Punctuation", "Symbol", "Separator", "Other", "LC", "Cased_Letter", "White_Space", "Word",
    };
    for (const std::string_view n : kNames)
        if (canonical.empty() && loose(n) == name) canonical = n;
    if (canonical.empty()) return std::nullopt;
    const auto ranges = unicode::property_ranges(canonical);
    if (!ranges) return std::nullopt;
    return Ranges(ranges->begin(), ranges->end());
}

// The set of \s \h \w or \d there: White_Space, an ASCII hex digit, Word
// (its own), Nd.
const Ranges& escape_set(char letter) {
    static const Ranges space = *property_set("White_Space");
    static const Ranges hex = {{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
    static const Ranges word = *property_set("Word");
    static const Ranges digit = *property_set("Nd");
    return letter == 's' ? space : letter == 'h' ? hex : letter == 'w' ? word : digit;
}

void append_code(std::string& out, uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", c);
    out += buf;
}

// A one-character class: a set of code points, kept negated where the
// engine must do the negation itself (under (?i) a complement written out
// would gain the case partners of what it excludes).
struct CharClass {
    Ranges set;
    bool negated = false;

    Ranges positive() const { return negated ? complement(set) : set; }

    std::string render() const {
        std::string body;
        auto append_range = [&body](uint32_t first, uint32_t last) {
            append_code(body, first);
            if (last != first) {
                body += '-';
                append_code(body, last);
            }
        };
        // The engine tries the ranges above U+00FF in the order written:
        // the widest first (the CJK and Hangul blocks, ...) finds most
        // letters of such text at once.
        Ranges order = set;
        std::stable_sort(order.begin(), order.end(),
                         [](Range a, Range b) { return a.last - a.first > b.last - b.first; });
        // Texts are valid UTF-8, so surrogates never occur; the engine
        // refuses to be told about them.
        for (const Range r : order) {
            if (r.first < 0xD800) append_range(r.first, std::min<uint32_t>(r.last, 0xD7FF));
            if (r.last > 0xDFFF) append_range(std::max<uint32_t>(r.first, 0xE000), r.last);
        }
        if (body.empty()) return negated ? "(?s:.)" : "[^\\x{0}-\\x{10FFFF}]";
        return (negated ? "[^" : "[") + body + "]";
    }
};

CharClass union_of(const CharClass& a, const CharClass& b) {
    Ranges r = a.positive();
    const Ranges rb = b.positive();
    r.insert(r.end(), rb.begin(), rb.end());
    normalise(r);
    return {std::move(r), false};
}

CharClass intersection_of(const CharClass& a, const CharClass& b) { return {intersect(a.positive(), b.positive()), false}; }

CharClass negation_of(const CharClass& a) { return {a.set, !a.negated}; }

CharClass of_ranges(Ranges r) {
    normalise(r);
    return {std::move(r), false};
}

struct Flags {
    bool ignore_case = false;
    bool dot_all = false;  // the reference's (?m)
    bool extended = false;
};

// Translation of the reference's syntax, one construct at a time:
//
//   reference              PCRE2 written                  why
//   .                      [^\n] / (?s:.) under (?m)      its (?m) is dot-all; only \n ends a line
//   ^  $                   (?m:^)  (?m:$)                 always line anchors there
//   \A \z \Z \G \K         the same                       same meaning (newline is \n alone)
//   \N \O                  [^\n]  any character
//   \s \S                  White_Space ranges             PCRE2 also counts U+180E, misses U+0085
//   \d \D \w \W            Nd and Word ranges             PCRE2's tables are another version
//   \b \B                  conditional on Word ranges     and its \w another set
//   \h \H                  [0-9A-Fa-f] and its complement a hex digit there, not a space
//   \p{L} \P{L} \p{^L}     ranges from our tables         same Unicode version as the fast path
//   \pL                    the letters p L                no property without braces there
//   \v \a \e \t \n \r \f   the one control character      \v is VT alone there
//   \xHH \x{H..} \uHHHH    \x{H..}                        PCRE2 has no \u
//   \0 \0oo \o{ooo}        \x{H..}
//   \cX                    \x{H..}
//   \Q \E \j \q            the letter itself              no quoting there
//   [..[..]..&&..]         one flat set                   nested classes and intersection
//   {,n}                   {0,n}                          PCRE2 10.42 reads it as text
//   X{n}?                  (?:X{n})?                      optional, not lazy, there
//   X{n,m}+                (?:X{n,m})+                    repetition, not possessive, there
//   *+ ++ ?+ *? +? ?? {n,m}?  the same                    possessive and lazy in both
//   (?i) (?i:..)           the same, ASCII only           multi-character case folding there
//   (?m) (?x)              consumed here                  dot-all; spacing and comments dropped
//   (?: (?= (?! (?<= (?<! (?> (?<n> (?'n' (?#..)  the same
//
// Everything else is refused with its name: back-references and subroutine
// calls, \X \y \Y \g \k \R \C- \M-, POSIX brackets, other properties
// and scripts, absent groups (?~..), conditionals, quantified assertions,
// nested quantifiers other than the two above.
class Translator {
public:
    explicit Translator(std::string_view p) : p_(p) {}

    bool run(std::string& out, std::string& error, bool& malformed_pattern) {
        alternation(Flags{});
        if (ok_ && i_ < p_.size()) malformed("unmatched ')'");
        malformed_pattern = malformed_;
        if (!ok_) {
            error = error_;
            return false;
        }
        out = std::move(out_);
        return true;
    }

private:
    std::string_view p_;
    size_t i_ = 0;
    std::string out_;
    bool ok_ = true;
    std::string error_;
    bool malformed_ = false;
    // Whether an assertion, and something consuming outside look-around,
    // came before in the pattern.
    bool seen_assertion_ = false, seen_consuming_ = false;
    int lookaround_depth_ = 0;
    // The case-insensitive literal letter just before, for multi-character
    // folds; literals fold together across group boundaries there.
    char last_literal_ = 0;

    // A pattern neither engine can read; the caller may prefer the engine's
    // wording for it.
    bool malformed(std::string_view what) {
        if (ok_) malformed_ = true;
        return fail(what);
    }

    bool fail(std::string_view what) {
        if (ok_) {
            ok_ = false;
            error_ = std::string(what) + " at offset " + std::to_string(i_) +
                     " has no exact equivalent in the general splitter";
        }
        return false;
    }
    bool at_end() const { return i_ >= p_.size(); }
    char peek(size_t k = 0) const { return i_ + k < p_.size() ? p_[i_ + k] : '\0'; }

    // The code point at i_, stepping over it.
    uint32_t take_char() {
        size_t len;
        const uint32_t c = unicode::decode_utf8(reinterpret_cast<const uint8_t*>(p_.data() + i_), len);
        i_ += len;
        return c;
    }

    void skip_extended(const Flags& f) {
        if (!f.extended) return;
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (c == '#') {
                while (!at_end() && peek() != '\n') ++i_;
            } else {
                break;
            }
        }
    }

    // What an atom is to a quantifier after it: nothing (an inline option,
    // a comment), an assertion, or something that consumes text.
    enum class Kind { none, assertion, consuming };

    // Alternatives up to an unmatched ')' or the end; the flags set inside
    // reach the end of the group, across later alternatives, as in both
    // engines.  Returns whether some alternative is assertions alone: a
    // quantifier on such a non-capturing group is an error there.
    bool alternation(Flags f) {
        bool bare_assertions = false;
        for (;;) {
            bare_assertions |= sequence(f);
            if (!ok_ || at_end() || peek() != '|') return bare_assertions;
            ++i_;
            out_ += '|';
            last_literal_ = 0;
        }
    }

    // Returns whether the sequence holds assertions and nothing that consumes.
    bool sequence(Flags& f) {
        bool assertions = false, consuming = false;
        for (;;) {
            skip_extended(f);
            if (!ok_ || at_end() || peek() == '|' || peek() == ')') return assertions && !consuming;
            const size_t atom_start = out_.size();
            Kind kind = atom(f);
            if (!ok_) return false;
            skip_extended(f);
            kind = quantifiers(f, atom_start, kind);
            assertions |= kind == Kind::assertion;
            consuming |= kind == Kind::consuming;
            seen_assertion_ |= kind == Kind::assertion;
            seen_consuming_ |= kind == Kind::consuming && lookaround_depth_ == 0;
        }
    }

    bool is_quantifier_start() {
        const char c = peek();
        if (c == '*' || c == '+' || c == '?') return true;
        size_t lo, hi;
        bool has_hi;
        return c == '{' && interval(i_, lo, hi, has_hi) != 0;
    }

    // Parses {n}, {n,}, {,m} or {n,m} at `at`; returns its length, 0 when
    // the brace is a literal there.
    size_t interval(size_t at, size_t& lo, size_t& hi, bool& has_hi) const {
        size_t k = at + 1;
        auto digits = [&](size_t& v) {
            const size_t s = k;
            v = 0;
            while (k < p_.size() && p_[k] >= '0' && p_[k] <= '9' && k - s < 6) v = v * 10 + (p_[k++] - '0');
            return k > s;
        };
        const bool has_lo = digits(lo);
        if (!has_lo) lo = 0;
        has_hi = true;
        if (k < p_.size() && p_[k] == ',') {
            ++k;
            has_hi = digits(hi);
            if (!has_lo && !has_hi) return 0;
        } else {
            if (!has_lo) return 0;
            hi = lo;
        }
        if (k >= p_.size() || p_[k] != '}') return 0;
        return k + 1 - at;
    }

    void wrap(size_t atom_start) {
        out_.insert(atom_start, "(?:");
        out_ += ')';
    }

    // The quantifiers after an atom of this kind; returns the kind of the whole.
    Kind quantifiers(const Flags& f, size_t atom_start, Kind kind) {
        bool quantified = false;
        while (ok_ && is_quantifier_start()) {
            if (kind == Kind::none) {
                malformed("a quantifier without a target");
                return kind;
            }
            if (kind == Kind::assertion) {
                fail("a quantifier on an assertion");
                return kind;
            }
            if (quantified) {
                fail("a quantifier on a quantifier");
                return kind;
            }
            quantified = true;
            last_literal_ = 0;
            const char c = peek();
            if (c != '{') {
                out_ += c;
                ++i_;
                if (peek() == '?' || peek() == '+') out_ += p_[i_++];
                skip_extended(f);
                continue;
            }
            size_t lo = 0, hi = 0;
            bool has_hi = false;
            const size_t len = interval(i_, lo, hi, has_hi);
            if (has_hi && hi < lo) {
                fail("an interval {n,m} with m < n");
                return kind;
            }
            const bool exact = has_hi && lo == hi && p_.substr(i_, len).find(',') == std::string_view::npos;
            i_ += len;
            out_ += '{' + std::to_string(lo) + (exact ? "" : ",") + (has_hi && !exact ? std::to_string(hi) : "") + '}';
            skip_extended(f);
            if (peek() == '?') {
                ++i_;
                if (exact) {
                    wrap(atom_start);
                    out_ += '?';
                } else {
                    out_ += '?';
                }
            } else if (peek() == '+') {
                ++i_;
                wrap(atom_start);
                out_ += '+';
            }
            skip_extended(f);
        }
        return kind;
    }

    Kind atom(Flags& f) {
        const char c = peek();
        switch (c) {
            case '(':
                return group(f);
            case '[': {
                ++i_;
                last_literal_ = 0;
                CharClass cls;
                if (!char_class(f, cls)) return Kind::none;
                out_ += cls.render();
                return Kind::consuming;
            }
            case '.':
                // There a pattern that starts with a dot-all dot is tried
                // only where each search starts, even after an assertion
                // that fails there.
                if (f.dot_all && seen_assertion_ && !seen_consuming_)
                    return fail("a dot-all . after an assertion at the start of the pattern"), Kind::none;
                ++i_;
                last_literal_ = 0;
                out_ += f.dot_all ? "(?s:.)" : "[^\\n]";
                return Kind::consuming;
            case '^':
                ++i_;
                last_literal_ = 0;
                out_ += "(?m:^)";
                return Kind::assertion;
            case '$':
                ++i_;
                last_literal_ = 0;
                out_ += "(?m:$)";
                return Kind::assertion;
            case '*': case '+': case '?':
                malformed("a quantifier without a target");
                return Kind::none;
            case '{':
                if (is_quantifier_start()) {
                    malformed("a quantifier without a target");
                    return Kind::none;
                }
                literal(f, take_char());
                return Kind::consuming;
            case '\\':
                return escape(f);
            default:
                literal(f, take_char());
                return Kind::consuming;
        }
    }

    void literal(const Flags& f, uint32_t c) {
        if (f.ignore_case) {
            if (c >= 0x80) {
                fail("a non-ASCII character under (?i)");
                return;
            }
            const char lower = char(c | 0x20);
            const bool letter = lower >= 'a' && lower <= 'z';
            // Adjacent letters that spell the folding of one character
            // (U+00DF "ss", U+FB01 "fi", ...) match it there.
            if (letter && (last_literal_ == 's' || last_literal_ == 'f') &&
                (lower == 's' || lower == 't' || lower == 'f' || lower == 'i' || lower == 'l')) {
                fail("a letter pair with a multi-character case folding under (?i)");
                return;
            }
            last_literal_ = letter ? lower : 0;
        }
        if (c < 0x80 && !std::isalnum(int(c))) {
            out_ += '\\';
            out_ += char(c);
        } else if (c < 0x80) {
            out_ += char(c);
        } else {
            append_code(out_, c);
        }
    }

    Kind group(Flags& f) {
        const size_t open = i_;
        ++i_;
        Flags inner = f;
        std::string head = "(";
        // Capturing, named and atomic groups take any quantifier there.
        bool unwrapped = false, assertion = false;
        if (peek() == '?') {
            ++i_;
            const char k = peek();
            if (k == ':' || k == '=' || k == '!' || k == '>') {
                head += '?';
                head += k;
                ++i_;
                unwrapped = k == ':';
                assertion = k == '=' || k == '!';
            } else if (k == '<' && (peek(1) == '=' || peek(1) == '!')) {
                head += "?<";
                head += peek(1);
                i_ += 2;
                assertion = true;
            } else if (k == '<' || k == '\'') {
                const char close = k == '<' ? '>' : '\'';
                size_t e = i_ + 1;
                while (e < p_.size() && (std::isalnum(static_cast<unsigned char>(p_[e])) || p_[e] == '_')) ++e;
                if (e == i_ + 1 || e >= p_.size() || p_[e] != close || std::isdigit(static_cast<unsigned char>(p_[i_ + 1])))
                    return fail("a group name"), Kind::none;
                head += "?<" + std::string(p_.substr(i_ + 1, e - i_ - 1)) + ">";
                i_ = e + 1;
            } else if (k == '#') {
                while (!at_end() && peek() != ')') ++i_;
                if (at_end()) return malformed("an unterminated comment"), Kind::none;
                ++i_;
                return Kind::none;
            } else {
                return option_group(f, open);
            }
        }
        out_ += head;
        seen_assertion_ |= assertion;
        lookaround_depth_ += assertion;
        const bool bare_assertions = alternation(inner);
        lookaround_depth_ -= assertion;
        if (!close_group(open)) return Kind::none;
        return assertion || (unwrapped && bare_assertions) ? Kind::assertion : Kind::consuming;
    }

    bool close_group(size_t open) {
        if (!ok_) return false;
        if (at_end()) {
            i_ = open;
            return malformed("an unterminated group");
        }
        ++i_;
        out_ += ')';
        return true;
    }

    // (?imx-imx) for the rest of the group, or (?imx-imx:...).
    Kind option_group(Flags& f, size_t open) {
        Flags g = f;
        bool on = true;
        for (;;) {
            const char c = peek();
            if (c == '-' && on) {
                on = false;
            } else if (c == 'i') {
                g.ignore_case = on;
            } else if (c == 'm') {
                g.dot_all = on;
            } else if (c == 'x') {
                g.extended = on;
            } else if (c == ')' || c == ':') {
                break;
            } else {
                i_ = open;
                fail("a group kind other than (?: (?= (?! (?<= (?<! (?> (?<name> (?imx-imx)");
                return Kind::none;
            }
            ++i_;
        }
        const std::string_view icase = g.ignore_case == f.ignore_case ? "" : (g.ignore_case ? "i" : "-i");
        if (peek() == ')') {
            ++i_;
            if (!icase.empty()) out_ += "(?" + std::string(icase) + ")";
            f = g;
            return Kind::none;
        }
        ++i_;
        out_ += "(?" + std::string(icase) + ":";
        // Unlike (?:...), an option group takes a quantifier there whatever
        // it holds.
        alternation(g);
        if (!close_group(open)) return Kind::none;
        return Kind::consuming;
    }

    // Hex digits at i_, at most `max`; returns the count read.
    size_t hex(uint32_t& v, size_t max) {
        size_t n = 0;
        v = 0;
        while (n < max && std::isxdigit(static_cast<unsigned char>(peek()))) {
            const char c = peek();
            v = v * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            ++i_;
            ++n;
        }
        return n;
    }

    enum class Escape { literal, set, assertion, refused };

    // An escape inside or outside a class: a character, a set, or (outside
    // a class) an assertion written to out_ directly.
    Escape escape_value(const Flags& f, bool in_class, uint32_t& ch, CharClass& set) {
        const size_t start = i_;
        ++i_;
        if (at_end()) {
            malformed("a trailing backslash");
            return Escape::refused;
        }
        const char c = p_[i_];
        auto letters_under_icase = [&] {
            if (f.ignore_case) {
                i_ = start;
                fail("a letter class under (?i)");
                return true;
            }
            return false;
        };
        switch (c) {
            case 't': ++i_; ch = '\t'; return Escape::literal;
            case 'n': ++i_; ch = '\n'; return Escape::literal;
            case 'r': ++i_; ch = '\r'; return Escape::literal;
            case 'f': ++i_; ch = '\f'; return Escape::literal;
            case 'v': ++i_; ch = '\v'; return Escape::literal;
            case 'a': ++i_; ch = 0x07; return Escape::literal;
            case 'e': ++i_; ch = 0x1B; return Escape::literal;
            case 'Q': case 'E': case 'j': case 'q': ++i_; ch = uint8_t(c); return Escape::literal;
            case 's': case 'S': case 'h': case 'H': case 'w': case 'W': case 'd': case 'D': {
                ++i_;
                const char lower = char(c | 0x20);
                set = of_ranges(escape_set(lower));
                if (c != lower) set = negation_of(set);
                return Escape::set;
            }
            case 'p': case 'P': {
                ++i_;
                if (peek() == '{' && letters_under_icase()) return Escape::refused;
                bool negated = c == 'P';
                std::string_view name;
                if (peek() == '{') {
                    const size_t close = p_.find('}', i_);
                    if (close == std::string_view::npos) {
                        i_ = start;
                        fail("an unterminated property");
                        return Escape::refused;
                    }
                    name = p_.substr(i_ + 1, close - i_ - 1);
                    i_ = close + 1;
                    if (!name.empty() && name[0] == '^') {
                        negated = !negated;
                        name.remove_prefix(1);
                    }
                } else {
                    ch = uint8_t(c);  // without braces the letter itself there
                    return Escape::literal;
                }
                std::optional<Ranges> r = property_set(name);
                if (!r) {
                    i_ = start;
                    fail("the property \\p{" + std::string(name) + "}");
                    return Escape::refused;
                }
                set = of_ranges(std::move(*r));
                if (negated) set = negation_of(set);
                return Escape::set;
            }
            case 'x': {
                ++i_;
                uint32_t v;
                if (peek() == '{') {
                    ++i_;
                    const size_t n = hex(v, 8);
                    if (n == 0 || peek() != '}' || v > kMaxCode || (v >= 0xD800 && v < 0xE000)) {
                        i_ = start;
                        fail("a \\x{...} escape that is not one code point");
                        return Escape::refused;
                    }
                    ++i_;
                } else if (hex(v, 2) == 0) {
                    i_ = start;
                    fail("\\x without hex digits");
                    return Escape::refused;
                }
                ch = v;
                return Escape::literal;
            }
            case 'u': {
                ++i_;
                uint32_t v;
                if (hex(v, 4) != 4 || (v >= 0xD800 && v < 0xE000)) {
                    i_ = start;
                    fail("a \\u escape that is not four hex digits of one code point");
                    return Escape::refused;
                }
                ch = v;
                return Escape::literal;
            }
            case 'o': {
                ++i_;
                if (peek() != '{') break;
                ++i_;
                uint32_t v = 0;
                size_t n = 0;
                while (peek() >= '0' && peek() <= '7' && n < 8) v = v * 8 + uint32_t(p_[i_++] - '0'), ++n;
                if (n == 0 || peek() != '}' || v > kMaxCode) break;
                ++i_;
                ch = v;
                return Escape::literal;
            }
            case '0': {
                ++i_;
                uint32_t v = 0;
                for (size_t n = 0; n < 2 && peek() >= '0' && peek() <= '7'; ++n) v = v * 8 + uint32_t(p_[i_++] - '0');
                ch = v;
                return Escape::literal;
            }
            case 'c': {
                ++i_;
                const char x = peek();
                if (!std::isalpha(static_cast<unsigned char>(x))) break;
                ++i_;
                ch = uint32_t(std::toupper(static_cast<unsigned char>(x)) ^ 0x40);
                return Escape::literal;
            }
            default:
                break;
        }
        if (!in_class) {
            switch (c) {
                case 'N': case 'O':
                    ++i_;
                    set = of_ranges({{'\n', '\n'}});
                    set = c == 'N' ? negation_of(set) : union_of(set, negation_of(set));
                    return Escape::set;
                case 'A': case 'z': case 'Z': case 'G': case 'K':
                    ++i_;
                    out_ += '\\';
                    out_ += c;
                    return Escape::assertion;
                case 'b': case 'B': {
                    // Word boundaries by the reference's \w, whatever the case
                    // setting.
                    ++i_;
                    const std::string w = of_ranges(escape_set('w')).render();
                    out_ += "(?-i:(?(?<=" + w + ")(?" + (c == 'b' ? "!" : "=") + w + ")|(?" +
                            (c == 'b' ? "=" : "!") + w + ")))";
                    return Escape::assertion;
                }
                default:
                    break;
            }
        }
        if (std::isalnum(static_cast<unsigned char>(c))) {
            i_ = start;
            fail(std::string("the escape \\") + c);
            return Escape::refused;
        }
        ch = take_char();
        return Escape::literal;
    }

    Kind escape(const Flags& f) {
        uint32_t ch = 0;
        CharClass set;
        switch (escape_value(f, false, ch, set)) {
            case Escape::literal:
                literal(f, ch);
                return Kind::consuming;
            case Escape::set:
                last_literal_ = 0;
                out_ += set.render();
                return Kind::consuming;
            case Escape::assertion:
                last_literal_ = 0;
                return Kind::assertion;
            case Escape::refused:
                break;
        }
        return Kind::none;
    }

    // A class after its '[': members, nested classes, ranges and && of them.
    bool char_class(const Flags& f, CharClass& out) {
        const size_t open = i_ - 1;
        bool negated = false;
        if (peek() == '^') {
            negated = true;
            ++i_;
        }
        CharClass result;      // the intersection so far
        bool have_result = false;
        CharClass current;     // the union being read
        bool first = true;
        bool current_empty = true;
        for (;;) {
            if (at_end()) {
                i_ = open;
                return malformed("an unterminated class");
            }
            const char c = peek();
            if (c == ']' && !first) {
                ++i_;
                break;
            }
            if (f.ignore_case && (c == '[' || (c == '&' && peek(1) == '&')))
                return fail("a nested class or && under (?i)");
            if (c == '&' && peek(1) == '&') {
                if (current_empty) return fail("an empty operand of && in a class");
                i_ += 2;
                result = have_result ? intersection_of(result, current) : current;
                have_result = true;
                current = CharClass{};
                current_empty = true;
                first = false;
                continue;
            }
            first = false;
            if (c == '[') {
                if (peek(1) == ':') return fail("a POSIX bracket");
                ++i_;
                CharClass nested;
                if (!char_class(f, nested)) return false;
                current = union_of(current, nested);
                current_empty = false;
                continue;
            }
            uint32_t lo;
            CharClass set;
            Escape kind = Escape::literal;
            if (c == '\\') {
                kind = escape_value(f, true, lo, set);
                if (kind == Escape::refused) return false;
            } else {
                lo = take_char();
            }
            if (kind == Escape::set) {
                if (f.ignore_case && set.negated) return fail("a negated class escape inside a class under (?i)");
                if (peek() == '-' && peek(1) != ']') return fail("a range from a class escape");
                current = union_of(current, set);
                current_empty = false;
                continue;
            }
            uint32_t hi = lo;
            if (peek() == '-' && peek(1) != ']' && peek(1) != '\0') {
                const size_t dash = i_;
                ++i_;
                if (peek() == '[' || (peek() == '&' && peek(1) == '&')) {
                    i_ = dash;
                    return fail("a range ending in a class");
                }
                if (peek() == '\\') {
                    CharClass ignored;
                    if (escape_value(f, true, hi, ignored) != Escape::literal) return fail("a range ending in a class escape");
                } else {
                    hi = take_char();
                }
                if (hi < lo) return fail("a range out of order");
            }
            if (f.ignore_case && hi >= 0x80) return fail("a non-ASCII class member under (?i)");
            current = union_of(current, of_ranges({{lo, hi}}));
            current_empty = false;
        }
        if (have_result) {
            if (current_empty) return fail("an empty operand of && in a class");
            result = intersection_of(result, current);
        } else {
            result = current;
        }
        out = negated ? negation_of(result) : result;
        return true;
    }
};

}  // namespace

namespace {

bool translate(std::string_view pattern, std::string& out, std::string& error, bool& malformed) {
    malformed = false;
    if (!unicode::is_valid_utf8(pattern)) {
        error = "the pattern is not valid UTF-8";
        return false;
    }
    return Translator(pattern).run(out, error, malformed);
}

}  // namespace

bool translate_pattern(std::string_view pattern, std::string& out, std::string& error) {
    bool malformed;
    return translate(pattern, out, error, malformed);
}

namespace {

// The reference engine's retry limit.  Measured, the two budgets give up on
// the same texts: `(a|aa)+b` on 32 / 33 a's, `\s*[\r\n]+` on about ten
// million spaces.
constexpr uint32_t kMatchLimit = 10000000;
// Split patterns with nested quantifiers recurse deeply under JIT; the
// default 32 KiB machine stack would turn long pieces into engine errors.
// A repeated group takes a few bytes of it per repetition, and the
// reference's engine has no such bound: 64 MiB (reserved, touched only as
// needed) lets one match of such a group run to millions of characters.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 64 * 1024 * 1024;

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

Regex::Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
    if (this != &other) {
        if (code_) pcre2_code_free(as_code(code_));
        code_ = std::exchange(other.code_, nullptr);
    }
    return *this;
}

Regex::~Regex() {
    if (code_) pcre2_code_free(as_code(code_));
}

namespace {

// The engine's compilation of `pattern`, or null with its message in `error`.
pcre2_code* engine_compile(std::string_view pattern, std::string& error) {
    // The translation spells out every line-dependent construct; fixing the
    // newline convention keeps the library's build options out of it.
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (!context) {
        error = "out of memory";
        return nullptr;
    }
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                         PCRE2_UTF | PCRE2_UCP, &code, &offset, context);
    pcre2_compile_context_free(context);
    if (!compiled) {
        PCRE2_UCHAR buffer[256];
        const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
        error.assign(reinterpret_cast<const char*>(buffer), n > 0 ? size_t(n) : 0);
    }
    return compiled;
}

}  // namespace

bool Regex::compile(std::string_view pattern, std::string& error) {
    std::string translated;
    bool malformed;
    if (!translate(pattern, translated, error, malformed)) {
        // A pattern malformed in both dialects gets the engine's wording
        // ("missing closing parenthesis").
        std::string engine_error;
        pcre2_code* raw = malformed ? engine_compile(pattern, engine_error) : nullptr;
        if (raw) pcre2_code_free(raw);
        else if (malformed) error = std::move(engine_error);
        return false;
    }
    pcre2_code* compiled = engine_compile(translated, error);
    if (!compiled) return false;
    // Without JIT the interpreter serves the same patterns, only slower.
    // The JIT of PCRE2 10.42 lets an atomic group whose first alternative
    // matched empty try the next one ((?>1*|.. )$ on "K1tK " matches at 2);
    // the interpreter does not.  The translation writes "(?>" for atomic
    // groups alone (literal punctuation is escaped).
    if (translated.find("(?>") == std::string::npos) pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    if (code_) pcre2_code_free(as_code(code_));
    code_ = compiled;
    return true;
}

Regex::Found Regex::search(std::string_view subject, size_t from, MatchScratch& scratch,
                           size_t& start, size_t& end) const {
    auto* data = static_cast<pcre2_match_data*>(scratch.match_data(*this));
    // Subjects are valid UTF-8 and `from` is a character boundary, so the
    // engine's own UTF check would only repeat work on every call.
    static const char empty = 0;
    const char* p = subject.data() ? subject.data() : &empty;
    const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(p), subject.size(), from,
                               PCRE2_NO_UTF_CHECK, data,
                               static_cast<pcre2_match_context*>(scratch.context()));
    if (rc == PCRE2_ERROR_NOMATCH) return Found::none;
    if (rc < 0) {
        PCRE2_UCHAR buffer[256];
        const int n = pcre2_get_error_message(rc, buffer, sizeof buffer);
        throw SearchError("split regex search gave up at byte " + std::to_string(from) + ": " +
                          std::string(reinterpret_cast<const char*>(buffer), n > 0 ? size_t(n) : 0));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    start = ovector[0];
    end = ovector[1];
    return Found::match;
}

Regex::Found Regex::next(std::string_view subject, size_t from, size_t not_empty_at,
                         MatchScratch& scratch, size_t& start, size_t& end) const {
    for (;;) {
        const Found found = search(subject, from, scratch, start, end);
        if (found != Found::match || start != end || start != not_empty_at) return found;
        if (start >= subject.size()) return Found::none;
        from = start + unicode::utf8_len(static_cast<uint8_t>(subject[start]));
    }
}

void Regex::find_all(std::string_view subject, MatchScratch& scratch, std::vector<Span>& out) const {
    out.clear();
    size_t from = 0, last_end = SIZE_MAX;
    while (from <= subject.size()) {
        size_t start, end;
        if (next(subject, from, last_end, scratch, start, end) != Found::match) return;
        out.push_back({start, end});
        // The next search starts where this match ends, also after an empty
        // one (\G holds there); only an empty match there again is passed.
        from = last_end = end;
    }
}

MatchScratch::MatchScratch() {
    // Only the whole-match bounds are read; a one-pair vector suffices for
    // any pattern (a match with more groups still fills pair 0).
    data_ = pcre2_match_data_create(1, nullptr);
    auto* context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    context_ = context;
    stack_ = stack;
}

MatchScratch::~MatchScratch() {
    pcre2_match_data_free(static_cast<pcre2_match_data*>(data_));
    pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
    if (stack_) pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(stack_));
}

void* MatchScratch::match_data(const Regex&) { return data_; }

}  // namespace vantrel
