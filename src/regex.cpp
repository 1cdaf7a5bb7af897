#include "regex.h"

#include <pcre2.h>

#include <cstdint>
#include <utility>

#include "unicode/unicode.h"

namespace vantrel {

namespace {

constexpr uint32_t kMatchLimit = 1000000;
// Split patterns with nested quantifiers recurse deeply under JIT; the
// default 32 KiB machine stack would turn long pieces into engine errors.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 4 * 1024 * 1024;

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

bool Regex::compile(std::string_view pattern, std::string& error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
    if (!compiled) {
        PCRE2_UCHAR buffer[256];
        const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
        error.assign(reinterpret_cast<const char*>(buffer), n > 0 ? size_t(n) : 0);
        return false;
    }
    // Without JIT the interpreter serves the same patterns, only slower.
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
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
    if (rc < 0) return Found::error;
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
