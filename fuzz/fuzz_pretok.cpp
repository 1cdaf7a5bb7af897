// The hand-written scanners against PCRE2 running the pattern each stands
// for: the first byte picks the pattern, the rest is the text.  The scanner
// configuration comes from recognising the pattern as a tokenizer.json stage,
// so recognition and scanning are checked together.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/cpp/test_pretok_oracle.h"
#include "fuzz_models.h"
#include "json.h"
#include "pretok/pretok.h"
#include "pretokenizer.h"

namespace {

// The first stands for a ByteLevel stage with use_regex; the others are
// Split stages.
const char* const kPatterns[] = {
    R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)re",
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
};
constexpr size_t kCount = sizeof kPatterns / sizeof kPatterns[0];

struct Scanner {
    vantrel::FastSplitConfig config;
    std::unique_ptr<pretok_oracle::Pattern> oracle;
};

// The JSON string literal of `s`.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

const std::vector<Scanner>& scanners() {
    static const std::vector<Scanner> all = [] {
        std::vector<Scanner> out;
        for (const char* pattern : kPatterns) {
            const std::string text =
                pattern == kPatterns[0]
                    ? std::string(R"({"type": "ByteLevel", "use_regex": true})")
                    : R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": )" +
                          json_string(pattern) +
                          R"(}, "behavior": "Isolated", "invert": false}, {"type": "ByteLevel", "use_regex": false}]})";
            vantrel::json::Document doc;
            vantrel::json::ParseError parse_error;
            if (!doc.parse(text, parse_error)) fuzz::fail("stage JSON: " + parse_error.description);
            vantrel::SplitterSettings settings;
            std::string error;
            if (!vantrel::recognise_pre_tokenizer(&doc.root(), false, vantrel::MetaspaceMode::none, settings, error) ||
                settings.cjk_split || !settings.split_regexes.empty())
                fuzz::fail(std::string("not a fast pattern: ") + pattern + " " + error);
            out.push_back({settings.fast_split, std::make_unique<pretok_oracle::Pattern>(pattern)});
        }
        return out;
    }();
    return all;
}

// Whether `text` holds a character that the oracle's engine, with older
// Unicode tables than the scanners, does not know yet (its class may differ).
bool has_unassigned(std::string_view text) {
    static pcre2_code* const code = [] {
        int err;
        PCRE2_SIZE off;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("\\p{Cn}"), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                             &err, &off, nullptr);
    }();
    static pcre2_match_data* const data = pcre2_match_data_create(1, nullptr);
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK, data,
                       nullptr) >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Scanner& scanner = scanners()[data[0] % kCount];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!vantrel::unicode::is_valid_utf8(text) || has_unassigned(text)) return 0;
    std::vector<vantrel::ByteSpan> got;
    for (size_t i = 0; i < text.size();) {
        const size_t end = vantrel::next_piece_end(scanner.config, text, i);
        if (end <= i || end > text.size()) fuzz::fail("piece end out of range");
        got.push_back({i, end});
        i = end;
    }
    const std::vector<vantrel::ByteSpan> want = pretok_oracle::split_all({scanner.oracle.get()}, text);
    if (!pretok_oracle::same(want, got))
        fuzz::fail("scanner " + std::to_string(data[0] % kCount) + ": oracle «" + pretok_oracle::show(text, want) +
                   "» scanner «" + pretok_oracle::show(text, got) + "»");
    return 0;
}
