// The matches of split patterns, for the dialect tests against the
// reference (tests/test_regex_dialect.py).
//
// stdin: records "<pattern bytes> <text bytes>\n<pattern><text>"; stdout, one
// line per record: "R <message>" when the pattern is refused, "E" when a
// search gives up, else "M" and the find-all matches as " start,end" pairs
// of byte offsets.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "regex.h"

int main() {
    const std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    for (size_t pos = 0; pos < all.size();) {
        const size_t header_end = all.find('\n', pos);
        size_t pattern_size = 0, text_size = 0;
        if (header_end == std::string::npos ||
            std::sscanf(all.c_str() + pos, "%zu %zu", &pattern_size, &text_size) != 2)
            return 2;
        const std::string pattern = all.substr(header_end + 1, pattern_size);
        const std::string text = all.substr(header_end + 1 + pattern_size, text_size);
        pos = header_end + 1 + pattern_size + text_size;

        vantrel::Regex regex;
        std::string error;
        if (!regex.compile(pattern, error)) {
            std::cout << "R " << error << "\n";
            continue;
        }
        vantrel::MatchScratch scratch;
        std::string line = "M";
        try {
            std::vector<vantrel::Regex::Span> matches;
            regex.find_all(text, scratch, matches);
            for (const auto& m : matches) line += " " + std::to_string(m.start) + "," + std::to_string(m.end);
        } catch (const vantrel::SearchError&) {
            line = "E";
        }
        std::cout << line << "\n";
    }
    return 0;
}
