// The split-pattern dialect: what the reference's engine reads in its
// patterns, by the pieces of an Isolated split (values measured on the
// reference), and the constructs refused by name.
#include <string>
#include <vector>

#include "harness.h"
#include "regex.h"

using namespace vantrel;

namespace {

// Pieces of an Isolated split: every match cuts, empty ones included.
std::vector<std::string> pieces(const std::string& pattern, const std::string& text) {
    Regex regex;
    std::string error;
    if (!regex.compile(pattern, error)) return {"refused: " + error};
    MatchScratch scratch;
    std::vector<Regex::Span> matches;
    regex.find_all(text, scratch, matches);
    std::vector<std::string> out;
    size_t cursor = 0;
    for (const Regex::Span m : matches) {
        if (cursor < m.start) out.push_back(text.substr(cursor, m.start - cursor));
        if (m.start < m.end) out.push_back(text.substr(m.start, m.end - m.start));
        cursor = m.end;
    }
    if (cursor < text.size()) out.push_back(text.substr(cursor));
    return out;
}

using Pieces = std::vector<std::string>;

// The pattern and its pieces in one line, so that a failure shows both.
std::string shown(const std::string& pattern, const Pieces& p) {
    std::string out = pattern + " ->";
    for (const std::string& piece : p) out += " [" + piece + "]";
    return out;
}

}  // namespace

TEST(regex_dialect_constructs) {
    struct Case {
        const char* pattern;
        std::string text;
        Pieces want;
    };
    const Case cases[] = {
        {R"(\h+|\s+|\S)", "ab12 cafeg", {"ab12", " ", "cafe", "g"}},
        {R"(\w+$)", "one\ntwo", {"one", "\n", "two"}},
        {R"(^\s*\w+)", "one\ntwo", {"one", "\n", "two"}},
        {"^", "a\nb\n", {"a\n", "b\n"}},
        {"$", "a\r\nb", {"a\r", "\nb"}},
        {R"(\n^)", "a\n", {"a\n"}},
        {"(?m).+", "a\r\nb", {"a\r\nb"}},
        {".+", "a\r\xE2\x80\xA8\nb", {"a\r\xE2\x80\xA8", "\n", "b"}},
        {"a(?i)b|c", "aBC", {"aB", "C"}},
        {"(?x)a #c\n b", "ab", {"ab"}},
        {"[a-z&&[^aeiou]]+", "hello", {"h", "e", "ll", "o"}},
        {"[^a-c[x-z]]+", "abdxw", {"ab", "d", "x", "w"}},
        {R"(\Qa)", "zQaz", {"z", "Qa", "z"}},
        {R"(\s)", "x\xE1\xA0\x8Ey\xC2\x85", {"x\xE1\xA0\x8Ey", "\xC2\x85"}},  // U+180E no, U+0085 yes
        {R"(\w+)", "a\xC2\xB2\xCD\x85\xC2\xB7", {"a\xC2\xB2\xCD\x85", "\xC2\xB7"}},  // ² and U+0345 are word
        {R"(\ba)", "z\xCC\x81" "a", {"z\xCC\x81" "a"}},  // a mark is a word character there
        {R"(\v+)", "\x0B\n", {"\x0B", "\n"}},
        {"a{,2}", "aaa", {"aa", "a"}},
        {"a{2}?b", "zbz", {"z", "b", "z"}},
        {"a{1,2}+", "aaaaa", {"aaaaa"}},
        {"(?:a*+a)|.", "aa", {"a", "a"}},
        {R"(\pL)", "zpLz", {"z", "pL", "z"}},
        {R"(\p{ l }+)", "ab1", {"ab", "1"}},
        {"(?i)k", "z\xE2\x84\xAAz", {"z", "\xE2\x84\xAA", "z"}},  // the Kelvin sign
        {R"(\p{L}+)", "a\xF0\xAE\xAF\xB0" "b", {"a\xF0\xAE\xAF\xB0" "b"}},  // U+2EBF0 (Unicode 15.1)
    };
    for (const Case& c : cases) CHECK_EQ(shown(c.pattern, pieces(c.pattern, c.text)), shown(c.pattern, c.want));
}

TEST(regex_dialect_refusals_name_the_construct) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(\X)", R"(\X)"},
        {R"((a)\1)", R"(\1)"},
        {"[[:alpha:]]", "POSIX bracket"},
        {R"(\p{Han})", R"(\p{Han})"},
        {"(?i)ss", "multi-character case folding"},
        {"a**", "quantifier on a quantifier"},
        {R"((?m)\B.+)", "dot-all . after an assertion"},
        {"(?P<n>a)", "group kind"},
    };
    for (const auto& [pattern, name] : cases) {
        Regex regex;
        std::string error;
        CHECK(!regex.compile(pattern, error));
        CHECK_EQ(std::string(pattern) + (error.find(name) != std::string::npos ? " names " : " does not name ") + name,
                 std::string(pattern) + " names " + name);
    }
}

TEST(regex_search_beyond_the_budget_raises) {
    // The reference gives up on 33 a's and not on 32; so does the search here.
    Regex regex;
    std::string error;
    CHECK(regex.compile(R"((a|aa)+b|\s+|\S)", error));
    MatchScratch scratch;
    std::vector<Regex::Span> matches;
    regex.find_all(std::string(32, 'a') + "!", scratch, matches);
    CHECK_EQ(matches.size(), 33u);
    bool raised = false;
    try {
        regex.find_all(std::string(33, 'a') + "!", scratch, matches);
    } catch (const SearchError&) {
        raised = true;
    }
    CHECK(raised);
}
