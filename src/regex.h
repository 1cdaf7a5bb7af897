// Regular expressions for split patterns: PCRE2, 8-bit, UTF + UCP, JIT when
// available, a backtracking budget of 1,000,000 per search.
//
// A compiled Regex is immutable and shared by any number of threads; every
// search brings its own MatchScratch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

class MatchScratch;

class Regex {
public:
    Regex() = default;
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    // On failure returns false and sets `error` to the engine's own message.
    bool compile(std::string_view pattern, std::string& error);

    enum class Found { match, none, error };

    // Leftmost match in `subject` starting the search at byte `from`;
    // `subject` is the whole text as the engine sees it (its ends are the
    // text ends for anchors and look-around).  On a match sets [start, end).
    Found search(std::string_view subject, size_t from, MatchScratch& scratch,
                 size_t& start, size_t& end) const;

    // Empty-match-aware find-all step (the iteration the reference uses): the
    // next match at or after `from` that is not an empty match at
    // `not_empty_at` (pass SIZE_MAX for no such restriction).
    Found next(std::string_view subject, size_t from, size_t not_empty_at, MatchScratch& scratch,
               size_t& start, size_t& end) const;

    void* code() const { return code_; }

private:
    void* code_ = nullptr;  // pcre2_code_8*
};

// Per-search scratch (PCRE2 match data and match context); one per thread.
class MatchScratch {
public:
    MatchScratch();
    ~MatchScratch();
    MatchScratch(const MatchScratch&) = delete;
    MatchScratch& operator=(const MatchScratch&) = delete;

    void* match_data(const Regex& regex);
    void* context() const { return context_; }

private:
    void* data_ = nullptr;     // pcre2_match_data_8*
    void* context_ = nullptr;  // pcre2_match_context_8*
    void* stack_ = nullptr;    // pcre2_jit_stack_8*, owned by this scratch
};

}  // namespace vantrel
