// Character classes, UTF-8 validation, the quoted form and the normaliser
// (checked line by line against Unicode's NormalizationTest.txt).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "unicode/normalize.h"
#include "unicode/unicode.h"

using namespace vantrel::unicode;

namespace {

std::string utf8(std::initializer_list<uint32_t> cps) {
    std::string s;
    for (uint32_t c : cps) append_utf8(s, c);
    return s;
}

std::string normalized(Form form, std::string_view text) {
    std::string out = "stale";
    normalize(form, text, out);
    return out;
}

const char* form_name(Form f) {
    switch (f) {
        case Form::nfc: return "NFC";
        case Form::nfd: return "NFD";
        case Form::nfkc: return "NFKC";
        case Form::nfkd: return "NFKD";
    }
    return "?";
}

constexpr Form all_forms[] = {Form::nfc, Form::nfd, Form::nfkc, Form::nfkd};

// The test file's text: the decompressed copy if there is one, else the
// Debian .bz2 decompressed in memory; empty when neither is available.
std::string normalization_test_text() {
    std::vector<std::string> paths;
    if (const char* dir = std::getenv("VANTREL_UNICODE_DIR")) paths.push_back(std::string(dir) + "/NormalizationTest.txt");
    paths.push_back("/usr/share/unicode/NormalizationTest.txt");
    for (const auto& path : paths) {
        std::ifstream f(path, std::ios::binary);
        if (f) {
            std::ostringstream ss;
            ss << f.rdbuf();
            return ss.str();
        }
    }
    const char* bz2 = "/usr/share/unicode/NormalizationTest.txt.bz2";
    if (std::FILE* probe = std::fopen(bz2, "rb")) std::fclose(probe);
    else return "";
    std::string text;
    if (std::FILE* pipe = popen((std::string("bzip2 -dc ") + bz2 + " 2>/dev/null").c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
        if (pclose(pipe) != 0) text.clear();
    }
    return text;
}

struct NormLine {
    std::string c[5];
    int part = 0;
    uint32_t single = 0;  // the code point of a one-character c1 in part 1
};

std::vector<NormLine> normalization_test_lines() {
    const std::string text = normalization_test_text();
    std::vector<NormLine> lines;
    std::istringstream in(text);
    std::string line;
    int part = -1;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '@') {
            part = std::atoi(line.c_str() + 5);
            continue;
        }
        NormLine nl;
        nl.part = part;
        std::istringstream fields(line);
        for (int i = 0; i < 5; ++i) {
            std::string field;
            std::getline(fields, field, ';');
            std::istringstream cps(field);
            std::string hex;
            int n = 0;
            while (cps >> hex) {
                const uint32_t c = uint32_t(std::strtoul(hex.c_str(), nullptr, 16));
                append_utf8(nl.c[i], c);
                if (i == 0) nl.single = ++n == 1 ? c : 0;
            }
        }
        lines.push_back(std::move(nl));
    }
    return lines;
}

const std::vector<NormLine>& cached_lines() {
    static const std::vector<NormLine> lines = normalization_test_lines();
    return lines;
}

// Whether each code point was assigned by Unicode major.minor, from the
// DerivedAge.txt beside the conformance file; empty when there is none.
std::vector<bool> assigned_by(int major, int minor) {
    std::vector<std::string> paths;
    if (const char* dir = std::getenv("VANTREL_UNICODE_DIR")) paths.push_back(std::string(dir) + "/DerivedAge.txt");
    paths.push_back("/usr/share/unicode/DerivedAge.txt");
    for (const auto& path : paths) {
        std::ifstream f(path);
        if (!f) continue;
        std::vector<bool> early(0x110000, false);
        std::string line;
        while (std::getline(f, line)) {
            line = line.substr(0, line.find('#'));
            const size_t semi = line.find(';');
            if (semi == std::string::npos) continue;
            unsigned first = 0, last = 0, a = 0, b = 0;
            const int n = std::sscanf(line.c_str(), "%x..%x", &first, &last);
            if (n < 1 || std::sscanf(line.c_str() + semi + 1, " %u.%u", &a, &b) != 2) continue;
            if (n == 1) last = first;
            if (int(a) < major || (int(a) == major && int(b) <= minor))
                for (unsigned c = first; c <= last && c < 0x110000; ++c) early[c] = true;
        }
        return early;
    }
    return {};
}

bool all_of(const std::string& text, const std::vector<bool>& early) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0, len; i < text.size(); i += len)
        if (!early[decode_utf8(p + i, len)]) return false;
    return true;
}

std::string read_corpus(const std::string& name) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) return "";
    std::ifstream f(dir + "/corpus/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(unicode_classes) {
    struct Case {
        uint32_t c;
        char cls, coarse;
    };
    const Case cases[] = {
        {0x1C, 'O', 'O'},    {0x1F, 'O', 'O'},    {0x09, 'S', 'S'},    {0x20, 'S', 'S'},
        {0x85, 'S', 'S'},    {0xA0, 'S', 'S'},    {0x3000, 'S', 'S'},  {0x2029, 'S', 'S'},
        {0x200B, 'O', 'O'},  {0x1680, 'S', 'S'},  {0x202F, 'S', 'S'},  {'A', 'U', 'L'},
        {'z', 'l', 'L'},     {'5', 'N', 'N'},     {'_', 'O', 'O'},     {0x01C5, 'L', 'L'},
        {0x0301, 'm', 'O'},  {0x00B2, 'N', 'N'},  {0x2167, 'N', 'N'},  {0x1E030, 'L', 'L'},
        {0x1D400, 'U', 'L'}, {0x1F600, 'O', 'O'}, {0x00E9, 'l', 'L'},
        {0x4E00, 'L', 'L'},  {0x10400, 'U', 'L'}, {0x10428, 'l', 'L'}, {0x1D7CE, 'N', 'N'},
        {0xE0100, 'm', 'O'}, {0x10FFFF, 'O', 'O'}, {0xFFFF, 'O', 'O'},  {0x0903, 'm', 'O'},
        // Assigned in 15.1 and 16.0; U+0295 became Lo and U+A7CE and U+11DE0
        // were assigned only in 17.0, after the classes' version.
        {0x2EBF0, 'L', 'L'}, {0x1C89, 'U', 'L'},  {0x1C8A, 'l', 'L'},  {0x10D40, 'N', 'N'},
        {0x0897, 'm', 'O'},  {0x1171E, 'm', 'O'}, {0x0295, 'l', 'L'},  {0x10D4E, 'L', 'L'},
        {0xA7CE, 'O', 'O'},  {0xA7CF, 'O', 'O'},  {0x11DE0, 'O', 'O'},
    };
    for (const Case& k : cases) {
        CHECK_EQ(class_of(k.c), k.cls);
        CHECK_EQ(coarse_class_of(k.c), k.coarse);
        CHECK_EQ(is_white_space(k.c), k.cls == 'S');
        CHECK_EQ(is_letter(k.c), k.coarse == 'L');
        CHECK_EQ(is_number(k.c), k.cls == 'N');
        CHECK_EQ(is_mark(k.c), k.cls == 'm');
        CHECK_EQ(is_upper(k.c), k.cls == 'U');
        CHECK_EQ(is_lower(k.c), k.cls == 'l');
        CHECK_EQ(is_other(k.c, false), k.coarse == 'O');
        CHECK_EQ(is_other(k.c, true), k.coarse == 'O' && k.cls != 'm');
    }
    CHECK(is_punct_symbol(0x1F600));
    CHECK(is_punct_symbol('!'));
    CHECK(is_punct_symbol(0x00A9));
    CHECK(!is_punct_symbol('a'));
    CHECK(!is_punct_symbol(0x2EBF0));
    CHECK(is_punct_symbol(0x2427));
    CHECK(is_punct_symbol(0x10D6E));
    CHECK(!is_punct_symbol(0x20C1));
}

// Each property's ranges are sorted, disjoint and non-adjacent, and hold
// exactly the code points the per-character lookups put in it.
TEST(unicode_property_ranges) {
    const auto members = [](std::string_view name) {
        std::vector<bool> in(0x110000, false);
        const auto ranges = property_ranges(name);
        CHECK(ranges.has_value());
        if (!ranges) return in;
        uint32_t next = 0;
        for (const CodeRange& r : *ranges) {
            CHECK(r.first >= next && r.first <= r.last && r.last <= 0x10FFFF);
            next = r.last + 2;
            for (uint32_t c = r.first; c <= r.last; ++c) in[c] = true;
        }
        return in;
    };
    struct Case {
        std::string_view name;
        bool (*member)(uint32_t);
    };
    const Case cases[] = {
        {"L", is_letter},
        {"Letter", is_letter},
        {"Lu", is_upper},
        {"Ll", is_lower},
        {"M", is_mark},
        {"N", is_number},
        {"White_Space", is_white_space},
        {"Numeric", is_numeric},
        {"Lt", [](uint32_t c) { return general_category(c) == "Lt"; }},
        {"LC", [](uint32_t c) { return is_upper(c) || is_lower(c) || general_category(c) == "Lt"; }},
        {"Cn", [](uint32_t c) { return general_category(c) == "Cn"; }},
        {"Unassigned", [](uint32_t c) { return general_category(c) == "Cn"; }},
        {"Nd", [](uint32_t c) { return general_category(c) == "Nd"; }},
        {"P", [](uint32_t c) { return general_category(c)[0] == 'P'; }},
        {"S", [](uint32_t c) { return general_category(c)[0] == 'S'; }},
        {"Z", [](uint32_t c) { return general_category(c)[0] == 'Z'; }},
        {"C", [](uint32_t c) { return general_category(c)[0] == 'C'; }},
        {"Other", [](uint32_t c) { return general_category(c)[0] == 'C'; }},
    };
    for (const Case& k : cases) {
        const std::vector<bool> in = members(k.name);
        for (uint32_t c = 0; c < 0x110000; ++c) {
            if (in[c] != k.member(c)) {
                std::fprintf(stderr, "  %.*s disagrees at U+%04X\n", int(k.name.size()), k.name.data(), c);
                CHECK(false);
                break;
            }
        }
    }
    // The punctuation and symbol groups split is_punct_symbol between them.
    const std::vector<bool> p = members("P"), sy = members("S");
    for (uint32_t c = 0; c < 0x110000; ++c) {
        if ((p[c] || sy[c]) != is_punct_symbol(c) || (p[c] && sy[c])) {
            CHECK_EQ(int(c), -1);
            break;
        }
    }
    // Word, as the reference engine's \w: letters, marks, Nd, Pc, the
    // Alphabetic numbers and symbols and six Latin-1 numbers, but not other
    // numbers nor the joiners.
    const std::vector<bool> word = members("Word");
    for (uint32_t c : {uint32_t('a'), uint32_t('_'), 0x0301u, 0x0663u, 0x2160u, 0x24B6u, 0x1F130u, 0x2EBF0u,
                       0x00B2u, 0x00BDu, 0x2040u})
        CHECK(word[c]);
    for (uint32_t c : {uint32_t(' '), uint32_t('-'), 0x00B4u, 0x00BFu, 0x2070u, 0x2460u, 0x1F600u, 0xA7CEu, 0x200Cu})
        CHECK(!word[c]);
    const std::pair<uint32_t, std::string_view> categories[] = {
        {'A', "Lu"},     {0x0295, "Ll"},  {0x2EBF0, "Lo"}, {0x1171E, "Mc"}, {0x10D40, "Nd"},
        {0xA7CE, "Cn"},  {0x10FFFF, "Cn"}, {0xD800, "Cs"}, {0xE000, "Co"},  {0, "Cc"},
    };
    for (const auto& [c, name] : categories) CHECK_EQ(general_category(c), name);
    // Numbers of 17.0, which the Digits stage sees and the classes do not.
    for (uint32_t c : {0x11DE0u, 0x11DE9u, 0x16FF4u, 0x16FF6u}) CHECK(is_numeric(c) && !is_number(c));
    for (uint32_t c : {0x11DEAu, 0x16FF7u, 0xA7CEu}) CHECK(!is_numeric(c));
    for (uint32_t c = 0; c < 0x110000; ++c) {
        if (is_number(c) && !is_numeric(c)) {
            CHECK_EQ(int(c), -1);
            break;
        }
    }
    CHECK(!property_ranges("Greek").has_value());
    CHECK(!property_ranges("l").has_value());
    CHECK(!property_ranges("").has_value());
    CHECK_EQ(class_version(), "16.0.0");
}

// The per-class lookups must agree with class_of everywhere, including the
// boundaries of the BMP bitsets and the supplementary range lists.
TEST(unicode_class_lookups_agree) {
    for (uint32_t c = 0; c < 0x110000; ++c) {
        const char cls = class_of(c);
        char expect = 'O';
        if (is_mark(c)) expect = 'm';
        else if (is_letter(c)) expect = is_upper(c) ? 'U' : is_lower(c) ? 'l' : 'L';
        else if (is_number(c)) expect = 'N';
        else if (is_white_space(c)) expect = 'S';
        if (cls != expect) {
            CHECK_EQ(int(c), -1);
            break;
        }
        const char coarse = coarse_class_of(c);
        if (coarse != (cls == 'U' || cls == 'l' ? 'L' : cls == 'm' ? 'O' : cls)) {
            CHECK_EQ(int(c), -2);
            break;
        }
    }
}

TEST(unicode_valid_utf8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii text longer than eight", true},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xED\x9F\xBF", true},
        {std::string("a\0b", 3), true},
        {"\x80", false},
        {"abcdefgh\xC3", false},
        {"\xC0\xAF", false},
        {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false},
        {"\xED\xA0\x80", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\xE6\x97", false},
        {"\xE6\x97\x41", false},
        {"\xFF", false},
        {"abcdefg\xF0\x9F\x98", false},
    };
    for (const Case& k : cases) CHECK_EQ(is_valid_utf8(k.bytes), k.valid);
}

TEST(unicode_quoted) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"Strip", "\"Strip\""},
        {"a\\b", "\"a\\\\b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
        {"e\xCC\x81", "\"e\\u{301}\""},
        {"\xC2\xA0", "\"\\u{a0}\""},
        {"\xE2\x80\x8B", "\"\\u{200b}\""},
        {"\xF3\xA0\x84\x80", "\"\\u{e0100}\""},
        {"\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},
        {"caf\xC3\xA9 \xE2\x96\x81 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE2\x96\x81 \xE6\x97\xA5\""},
        {"it's", "\"it's\""},
    };
    for (const auto& [in, want] : cases) CHECK_EQ(quoted(in), want);
}

TEST(unicode_normalize_examples) {
    const std::string fi = utf8({0xFB01}), e_acute = utf8({0xE9}), e_comb = utf8({'e', 0x301});
    CHECK_EQ(normalized(Form::nfkc, fi), "fi");
    CHECK_EQ(normalized(Form::nfc, e_comb), e_acute);
    CHECK_EQ(normalized(Form::nfd, e_acute), e_comb);
    CHECK_EQ(normalized(Form::nfc, ""), "");
    // Hangul: algorithmic in both directions, LV + T composes to LVT.
    CHECK_EQ(normalized(Form::nfd, utf8({0xD55C})), utf8({0x1112, 0x1161, 0x11AB}));
    CHECK_EQ(normalized(Form::nfc, utf8({0x1112, 0x1161, 0x11AB})), utf8({0xD55C}));
    CHECK_EQ(normalized(Form::nfc, utf8({0xD558, 0x11AB})), utf8({0xD55C}));
    // A raw run followed by a character that composes with its last letter.
    CHECK_EQ(normalized(Form::nfc, "abcde" + utf8({0x301}) + "xyz"), "abcd" + e_acute + "xyz");
    CHECK_EQ(normalized(Form::nfc, utf8({0x304B, 0x3099})), utf8({0x304C}));
    // A precomposed letter followed by a mark of lower class re-forms.
    CHECK_EQ(normalized(Form::nfc, utf8({0xE9, 0x323})), utf8({0x1EB9, 0x301}));
    // Marks out of order at the very start, with no starter.
    CHECK_EQ(normalized(Form::nfd, utf8({0x301, 0x323})), utf8({0x323, 0x301}));
    CHECK_EQ(quick_check(Form::nfd, utf8({0x301, 0x323})), QuickCheck::no);
}

// More marks than the insertion sort handles: the stable order must hold.
TEST(unicode_normalize_long_mark_run) {
    std::string text = "a", want_nfd = "a";
    for (int i = 0; i < 40; ++i) append_utf8(text, i % 2 ? 0x301 : 0x323);
    for (int i = 0; i < 20; ++i) append_utf8(want_nfd, 0x323);
    for (int i = 0; i < 20; ++i) append_utf8(want_nfd, 0x301);
    CHECK_EQ(normalized(Form::nfd, text), want_nfd);
    std::string want_nfc = utf8({0x1EA1});
    for (int i = 0; i < 19; ++i) append_utf8(want_nfc, 0x323);
    for (int i = 0; i < 20; ++i) append_utf8(want_nfc, 0x301);
    CHECK_EQ(normalized(Form::nfc, text), want_nfc);
}

// The conformance file is of a newer version than the normaliser: its lines
// about characters assigned after the normaliser's version do not apply, and
// those characters must be left alone.
TEST(unicode_normalization_conformance) {
    const auto& lines = cached_lines();
    if (lines.empty()) harness::skip("NormalizationTest.txt not available");
    const std::vector<bool> early = assigned_by(9, 0);
    if (early.empty()) harness::skip("DerivedAge.txt not available");
    CHECK(lines.size() > 19000);
    int failures = 0, applied = 0;
    std::vector<bool> listed(0x110000, false);
    for (const NormLine& l : lines) {
        if (!all_of(l.c[0], early)) continue;
        ++applied;
        if (l.part == 1 && l.single) listed[l.single] = true;
        // NFC: c2 == f(c1..c3), c4 == f(c4, c5); NFD: c3, c5; NFKC: c4; NFKD: c5.
        const int want[4][5] = {{1, 1, 1, 3, 3}, {2, 2, 2, 4, 4}, {3, 3, 3, 3, 3}, {4, 4, 4, 4, 4}};
        for (int f = 0; f < 4; ++f) {
            for (int i = 0; i < 5; ++i) {
                const std::string got = normalized(all_forms[f], l.c[i]);
                if (got != l.c[want[f][i]] && ++failures <= 10) {
                    std::fprintf(stderr, "  %s(c%d) wrong for %s\n", form_name(all_forms[f]), i + 1,
                                 quoted(l.c[0]).c_str());
                    CHECK(false);
                }
            }
        }
    }
    CHECK(applied > 17000);
    // Every code point not listed in part 1 is its own normal form, and so is
    // every one assigned later, listed or not.
    std::string s;
    for (uint32_t c = 0; c < 0x110000; ++c) {
        if (listed[c] || (c >= 0xD800 && c < 0xE000)) continue;
        s.clear();
        append_utf8(s, c);
        for (Form f : all_forms) {
            if (normalized(f, s) != s && ++failures <= 10) {
                std::fprintf(stderr, "  %s changes U+%04X\n", form_name(f), c);
                CHECK(false);
            }
        }
    }
    CHECK_EQ(failures, 0);
}

// Yes is definitive in one direction and No in the other: a Yes text is a
// fixed point and a No text is not.
TEST(unicode_quick_check_agrees_with_normalize) {
    std::vector<std::string> texts;
    for (const NormLine& l : cached_lines())
        for (const auto& c : l.c) texts.push_back(c);
    for (const char* name : {"man_ja.txt", "man_de.txt", "man_fr.txt", "man_ru.txt", "man_zh_CN.txt"}) {
        const std::string corpus = read_corpus(name);
        // Line-sized samples from the first 200 kB.
        size_t start = 0;
        while (start < corpus.size() && start < 200000) {
            size_t nl = corpus.find('\n', start);
            if (nl == std::string::npos) nl = corpus.size();
            texts.push_back(corpus.substr(start, nl - start));
            start = nl + 1;
        }
        texts.push_back(corpus.substr(0, start));
    }
    if (texts.empty()) harness::skip("neither NormalizationTest.txt nor the corpus is available");
    int yes = 0, no = 0, failures = 0;
    for (const std::string& t : texts) {
        if (!is_valid_utf8(t)) continue;  // a cut through a character
        for (Form f : all_forms) {
            const QuickCheck q = quick_check(f, t);
            if (q == QuickCheck::maybe) continue;
            const bool fixed = normalized(f, t) == t;
            (q == QuickCheck::yes ? yes : no)++;
            if (fixed != (q == QuickCheck::yes) && ++failures <= 10) {
                std::fprintf(stderr, "  %s quick check %s wrong for %s\n", form_name(f),
                             q == QuickCheck::yes ? "yes" : "no", quoted(t.substr(0, 80)).c_str());
                CHECK(false);
            }
        }
    }
    CHECK(yes > 0);
    CHECK(no > 0);
}

// Random mixes of the characters the conformance file lists, with ASCII and
// kana between them, must satisfy the relations between the four forms; a
// '.' (which never composes or reorders) splits a text into independently
// normalised halves.
TEST(unicode_normalize_random_mixes) {
    std::vector<std::string> pool = {"a", "e", "o", "A", " ", ".", utf8({0x304B}), utf8({0x4E00})};
    for (const NormLine& l : cached_lines())
        if (l.part == 1 && l.single) pool.push_back(l.c[0]);
    if (pool.size() < 100) harness::skip("NormalizationTest.txt not available");
    uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&](uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % n;
    };
    int failures = 0;
    const auto expect = [&](bool ok, const char* what, const std::string& x) {
        if (!ok && ++failures <= 10) {
            std::fprintf(stderr, "  %s fails for %s\n", what, quoted(x).c_str());
            CHECK(false);
        }
    };
    for (int round = 0; round < 20000; ++round) {
        std::string x, y;
        for (uint64_t i = 0, n = 1 + next(12); i < n; ++i) x += pool[next(8) < 3 ? next(8) : next(pool.size())];
        for (uint64_t i = 0, n = next(6); i < n; ++i) y += pool[next(pool.size())];
        const std::string nfc = normalized(Form::nfc, x), nfd = normalized(Form::nfd, x);
        const std::string nfkc = normalized(Form::nfkc, x), nfkd = normalized(Form::nfkd, x);
        expect(normalized(Form::nfc, nfd) == nfc, "NFC(NFD(x)) == NFC(x)", x);
        expect(normalized(Form::nfd, nfc) == nfd, "NFD(NFC(x)) == NFD(x)", x);
        expect(normalized(Form::nfc, nfkd) == nfkc, "NFC(NFKD(x)) == NFKC(x)", x);
        expect(normalized(Form::nfkd, nfkc) == nfkd, "NFKD(NFKC(x)) == NFKD(x)", x);
        const std::string* results[] = {&nfc, &nfd, &nfkc, &nfkd};
        for (int f = 0; f < 4; ++f) {
            expect(normalized(all_forms[f], *results[f]) == *results[f], "idempotence", x);
            expect(quick_check(all_forms[f], *results[f]) != QuickCheck::no, "quick check of a result", x);
            expect(normalized(all_forms[f], x + "." + y) ==
                       *results[f] + "." + normalized(all_forms[f], y), "split at '.'", x + "." + y);
        }
    }
}
