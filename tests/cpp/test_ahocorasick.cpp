#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ahocorasick.h"
#include "harness.h"

using namespace vantrel;

namespace {

using Found = std::vector<std::tuple<size_t, size_t, uint32_t>>;

Found all_matches(const AhoCorasick& ac, std::string_view text) {
    Found out;
    AhoCorasick::Match m;
    for (size_t from = 0; ac.find(text, from, m); from = m.end) out.push_back({m.start, m.end, m.pattern});
    return out;
}

// Leftmost-longest by definition: the earliest start with any match, the
// longest pattern there, the first registered among equal strings.
Found brute_force(const std::vector<std::string>& patterns, std::string_view text) {
    Found out;
    size_t s = 0;
    while (s < text.size()) {
        size_t best = patterns.size();
        for (size_t k = 0; k < patterns.size(); ++k)
            if (text.substr(s).starts_with(patterns[k]) &&
                (best == patterns.size() || patterns[k].size() > patterns[best].size()))
                best = k;
        if (best == patterns.size()) {
            ++s;
            continue;
        }
        out.push_back({s, s + patterns[best].size(), uint32_t(best)});
        s += patterns[best].size();
    }
    return out;
}

std::unique_ptr<AhoCorasick> must_build(const std::vector<std::string>& patterns) {
    std::string error;
    auto ac = AhoCorasick::build(patterns, error);
    CHECK(ac != nullptr);
    CHECK(error.empty());
    return ac;
}

}  // namespace

TEST(ahocorasick_matches_brute_force_on_random_small_alphabets) {
    std::mt19937 rng(20240611);
    const std::string symbols("ab\xFF\x00<|c", 7);
    for (int trial = 0; trial < 3000; ++trial) {
        const size_t alphabet = 2 + rng() % 4;
        auto sym = [&] { return symbols[rng() % alphabet]; };
        // Half the trials share one first byte, which takes the memchr path.
        const bool shared_first = rng() % 2;
        std::vector<std::string> patterns(1 + rng() % 12);
        for (std::string& p : patterns) {
            const size_t len = 1 + rng() % 6;
            for (size_t i = 0; i < len; ++i) p += sym();
            if (shared_first) p[0] = symbols[0];
        }
        if (rng() % 4 == 0) patterns.push_back(patterns[rng() % patterns.size()]);
        std::string text;
        const size_t len = rng() % 200;
        for (size_t i = 0; i < len; ++i) text += sym();
        auto ac = must_build(patterns);
        if (!ac) return;
        const Found got = all_matches(*ac, text), want = brute_force(patterns, text);
        CHECK(got == want);
        if (got != want) return;
    }
}

TEST(ahocorasick_leftmost_longest_cases) {
    struct Case {
        std::vector<std::string> patterns;
        std::string text;
        Found want;
    };
    const std::vector<Case> cases = {
        // A prefix of a longer pattern never cuts the longer occurrence.
        {{"<|a", "<|a|>"}, "x<|a|>y<|a", {{1, 6, 1}, {7, 10, 0}}},
        // The earlier start wins over a later, longer or overlapping match.
        {{"abc", "cd"}, "abcd", {{0, 3, 0}}},
        {{"bcdef", "abc"}, "abcdef", {{0, 3, 1}}},
        // A failed long attempt falls back to a match starting later.
        {{"abcd", "bc"}, "abcx", {{1, 3, 1}}},
        {{"abcde", "bc", "bcd"}, "abcdx", {{1, 4, 2}}},
        // The same string registered twice: the first registration wins.
        {{"ab", "x", "ab"}, "abab", {{0, 2, 0}, {2, 4, 0}}},
        // Matches never overlap; the search resumes at the match end.
        {{"aa"}, "aaaaa", {{0, 2, 0}, {2, 4, 0}}},
        {{"\xE2\x96\x81"}, "a\xE2\x96\x81\xE2\x96\x81", {{1, 4, 0}, {4, 7, 0}}},
        {{"zz"}, "", {}},
    };
    for (const Case& c : cases) {
        auto ac = must_build(c.patterns);
        if (ac) CHECK(all_matches(*ac, c.text) == c.want);
    }
}

TEST(ahocorasick_search_from_offset) {
    auto ac = must_build({"ab", "b"});
    AhoCorasick::Match m;
    CHECK(ac->find("abab", 1, m));
    CHECK_EQ(m.start, size_t(1));
    CHECK_EQ(m.pattern, uint32_t(1));
    CHECK(!ac->find("abab", 4, m));
}

TEST(ahocorasick_refuses_empty_pattern) {
    std::string error;
    CHECK(AhoCorasick::build({"<s>", ""}, error) == nullptr);
    CHECK_EQ(error, std::string("pattern 1 is empty"));
}
