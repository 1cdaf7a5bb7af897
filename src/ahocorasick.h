// Multi-pattern byte matcher, leftmost-longest, non-overlapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class AhoCorasick {
public:
    struct Match {
        size_t start;
        size_t end;
        uint32_t pattern;  // index into the pattern list
    };

    // nullptr with a message in `error` when the patterns cannot be compiled.
    static std::unique_ptr<AhoCorasick> build(const std::vector<std::string>& patterns,
                                              std::string& error);

    // The leftmost-longest match starting at or after `from`; false if none.
    bool find(std::string_view text, size_t from, Match& match) const;

    ~AhoCorasick();

private:
    AhoCorasick();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
