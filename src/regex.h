// Regular expressions for split patterns: PCRE2, 8-bit, UTF + UCP, JIT when
// available, the reference's backtracking budget per search.
//
// Split patterns are written in the dialect of the reference pipelines'
// engine (Ruby-style syntax: `^`/`$` are line anchors, `(?m)` lets `.` cross
// newlines, `\h` is a hex digit, classes nest and intersect).  compile()
// rewrites that dialect into PCRE2 syntax of the same meaning and refuses,
// naming it, a construct whose meaning PCRE2 cannot reproduce exactly.
//
// A compiled Regex is immutable and shared by any number of threads; every
// search brings its own MatchScratch.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class MatchScratch;

// Thrown by a search that gives up: its backtracking budget (10,000,000, the
// reference engine's own retry limit; on the texts measured both give up
// alike) is spent, or the engine fails.  The reference fails there too, so
// no cut of the text is made up.
struct SearchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The PCRE2 pattern of the same meaning as `pattern` (the reference's
// dialect).  On a construct without an exact equivalent, or a pattern the
// reference itself rejects, returns false and sets `error` to a message
// naming the construct and its offset.
bool translate_pattern(std::string_view pattern, std::string& out, std::string& error);

class Regex {
public:
    Regex() = default;
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    // `pattern` is in the reference's dialect (translate_pattern).  On
    // failure returns false and sets `error` to the translator's or the
    // engine's message.
    bool compile(std::string_view pattern, std::string& error);

    enum class Found { match, none };

    // Leftmost match in `subject` starting the search at byte `from`;
    // `subject` is the whole text as the engine sees it (its ends are the
    // text ends for anchors and look-around).  On a match sets [start, end).
    // Throws SearchError when the search gives up.
    Found search(std::string_view subject, size_t from, MatchScratch& scratch,
                 size_t& start, size_t& end) const;

    // Empty-match-aware find-all step (the iteration the reference uses): the
    // next match at or after `from` that is not an empty match at
    // `not_empty_at` (pass SIZE_MAX for no such restriction).
    Found next(std::string_view subject, size_t from, size_t not_empty_at, MatchScratch& scratch,
               size_t& start, size_t& end) const;

    // Every match of the find-all iteration above, in order (empty ones
    // included), into `out` (cleared first).
    struct Span {
        size_t start, end;
    };
    void find_all(std::string_view subject, MatchScratch& scratch, std::vector<Span>& out) const;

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
