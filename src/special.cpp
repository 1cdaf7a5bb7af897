#include "special.h"

#include "ahocorasick.h"
#include "encode.h"
#include "unicode/unicode.h"

namespace vantrel {

bool build_special_matcher(const std::vector<std::string>& contents,
                           std::shared_ptr<const AhoCorasick>& out, std::string& error) {
    out.reset();
    if (contents.empty()) return true;
    std::string reason;
    std::unique_ptr<AhoCorasick> matcher = AhoCorasick::build(contents, reason);
    if (!matcher) {
        error = "special-token matcher: " + reason;
        return false;
    }
    out = std::move(matcher);
    return true;
}

namespace {

// lstrip and rstrip take the white space the reference strips: the
// characters of the Unicode White_Space property (U+0085, U+00A0, U+2028,
// U+3000 ... as well as ASCII), whole characters of the valid UTF-8 text.
size_t white_space_before(std::string_view text, size_t at, size_t floor) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    while (at > floor) {
        size_t start = at - 1;
        while ((p[start] & 0xC0) == 0x80) --start;
        size_t len;
        if (!unicode::is_white_space(unicode::decode_utf8(p + start, len))) break;
        at = start;
    }
    return at;
}

size_t white_space_after(std::string_view text, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    while (at < text.size()) {
        size_t len;
        if (!unicode::is_white_space(unicode::decode_utf8(p + at, len))) break;
        at += len;
    }
    return at;
}

void check_entry(size_t k, size_t size, const char* table) {
    if (k >= size)
        throw InternalError{"special token " + std::to_string(k) + " has no " + table +
                            " entry (" + std::to_string(size) + " registered)"};
}

}  // namespace

std::vector<uint32_t> encode_special_ids(const TokenizerModel& model, std::string_view text) {
    if (!model.special_matcher) return encode_ordinary_ids(model, text, MergeMode::auto_, true);
    const AhoCorasick& matcher = *model.special_matcher;
    const size_t n = text.size();
    std::vector<uint32_t> out;
    size_t c = 0;
    // Only a gap at the very start of the text may take the metaspace prefix
    // under scheme 2; every other scheme leaves it to the model.
    auto encode_gap = [&](size_t begin, size_t end) {
        const bool with_prefix = begin == 0 || model.special_scheme != 2;
        std::vector<uint32_t> ids =
            encode_ordinary_ids(model, text.substr(begin, end - begin), MergeMode::auto_, with_prefix);
        out.insert(out.end(), ids.begin(), ids.end());
    };
    AhoCorasick::Match m;
    // The search resumes at the end the matcher reported, not at the end
    // widened by a right strip, so tokens inside absorbed whitespace are seen.
    for (size_t from = 0; matcher.find(text, from, m); from = m.end) {
        check_entry(m.pattern, model.special_lstrip.size(), "lstrip");
        check_entry(m.pattern, model.special_rstrip.size(), "rstrip");
        check_entry(m.pattern, model.special_ids.size(), "id");
        size_t s = m.start, e = m.end;
        if (model.special_lstrip[m.pattern]) s = white_space_before(text, s, c);
        if (model.special_rstrip[m.pattern]) e = white_space_after(text, e);
        if (s > c) encode_gap(c, s);
        out.push_back(model.special_ids[m.pattern]);
        c = e;
    }
    if (c < n) encode_gap(c, n);
    return out;
}

bool holds_special(const TokenizerModel& model, std::string_view text) {
    AhoCorasick::Match match;
    return model.special_matcher && model.special_matcher->find(text, 0, match);
}

}  // namespace vantrel
