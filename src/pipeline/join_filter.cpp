#include "join_filter.h"

#include "stages.h"

namespace vantrel::pipeline {

template <class EndsOf, class IsSymbol>
void JoinFilter::build_from(const TokenizerModel& model, EndsOf&& ends_of, IsSymbol&& symbol) {
    pairs_.clear();
    contexts_.clear();
    for (int b = 0; b < 256; ++b)
        byte_kinds_[b] = !symbol(uint8_t(b)) ? kNoSymbol : b >= 0xE0 ? kLongCharacter : 0;
    pairs_.assign((size_t(1) << 16) / 64, 0);
    contexts_.assign((size_t(1) << kContextBits) / 64, 0);
    const auto set = [](std::vector<uint64_t>& bits, uint64_t bit) { bits[bit >> 6] |= uint64_t(1) << (bit & 63); };
    for (const MergeRule& rule : model.merges) {
        const Ends left = ends_of(rule.left), right = ends_of(rule.right);
        if (left.count == 0 || right.count == 0) {  // no byte to judge a place by
            pairs_.clear();
            contexts_.clear();
            return;
        }
        const unsigned x = left.last[1], y = right.first[0];
        set(pairs_, x << 8 | y);
        set(contexts_, context(left.count, left.count == 2 ? unsigned(left.last[0]) << 8 | x : x, right.count,
                               right.count == 2 ? y << 8 | right.first[1] : y));
    }
}

namespace {

// The Ends of `n` bytes from p.
template <class Ends>
Ends ends_of_bytes(const uint8_t* p, size_t n) {
    Ends e{};
    e.count = uint8_t(std::min<size_t>(n, 2));
    if (n == 0) return e;
    e.first[0] = p[0];
    e.first[1] = n >= 2 ? p[1] : 0;
    e.last[0] = n >= 2 ? p[n - 2] : 0;
    e.last[1] = p[n - 1];
    return e;
}

}  // namespace

void JoinFilter::build(const TokenizerModel& model) {
    build_from(
        model,
        [&](uint32_t id) {
            const DecodeSpan d = model.decode_spans[id];
            return ends_of_bytes<Ends>(model.decode_bytes.data() + d.offset, d.length);
        },
        [&](uint8_t b) { return model.byte_ids[b] >= 0 && !model.is_unk_byte(b); });
}

void JoinFilter::build_spelled(const TokenizerModel& model, const std::vector<std::string>& tokens,
                               std::string_view suffix, const std::bitset<256>& symbols) {
    // Each token's bytes spelled back once (rules name most tokens twice).
    std::vector<Ends> ends(tokens.size());
    std::string bytes;
    for (size_t id = 0; id < tokens.size(); ++id) {
        std::string_view spelling = tokens[id];
        if (!suffix.empty() && spelling.ends_with(suffix)) spelling.remove_suffix(suffix.size());
        bytes.resize(spelling.size());
        const size_t n = alphabet_bytes(spelling, bytes.data());
        if (n != std::string_view::npos) ends[id] = ends_of_bytes<Ends>(reinterpret_cast<const uint8_t*>(bytes.data()), n);
    }
    build_from(
        model, [&](uint32_t id) { return ends[id]; }, [&](uint8_t b) { return symbols[b]; });
}

}  // namespace vantrel::pipeline
