#include "join_filter.h"

#include "../unicode/unicode.h"
#include "stages.h"

namespace vantrel::pipeline {

template <class BytesOf, class IsSymbol>
void JoinFilter::build_from(const TokenizerModel& model, BytesOf&& bytes_of, IsSymbol&& symbol) {
    pairs_.clear();
    contexts_.clear();
    for (int b = 0; b < 256; ++b)
        byte_kinds_[b] = !symbol(uint8_t(b)) ? kNoSymbol : b >= 0xE0 ? kLongCharacter : 0;
    pairs_.assign((size_t(1) << 16) / 64, 0);
    contexts_.assign((size_t(1) << kContextBits) / 64, 0);
    const auto set = [](std::vector<uint64_t>& bits, uint64_t bit) { bits[bit >> 6] |= uint64_t(1) << (bit & 63); };
    std::string left, right;
    for (const MergeRule& rule : model.merges) {
        if (!bytes_of(rule.left, left) || !bytes_of(rule.right, right) || left.empty() || right.empty()) {
            pairs_.clear();  // no byte to judge a place by
            contexts_.clear();
            return;
        }
        const unsigned x = uint8_t(left.back()), y = uint8_t(right[0]);
        const unsigned left_bytes = left.size() >= 2 ? 2 : 1, right_bytes = right.size() >= 2 ? 2 : 1;
        set(pairs_, x << 8 | y);
        set(contexts_, context(left_bytes, left_bytes == 2 ? unsigned(uint8_t(left[left.size() - 2])) << 8 | x : x,
                               right_bytes, right_bytes == 2 ? y << 8 | uint8_t(right[1]) : y));
    }
}

void JoinFilter::build(const TokenizerModel& model) {
    build_from(
        model,
        [&](uint32_t id, std::string& out) {
            const DecodeSpan d = model.decode_spans[id];
            out.assign(reinterpret_cast<const char*>(model.decode_bytes.data()) + d.offset, d.length);
            return true;
        },
        [&](uint8_t b) { return model.byte_ids[b] >= 0 && !model.is_unk_byte(b); });
}

void JoinFilter::build_spelled(const TokenizerModel& model, const std::vector<std::string>& tokens,
                               std::string_view suffix, const std::bitset<256>& symbols) {
    build_from(
        model,
        [&](uint32_t id, std::string& out) {
            std::string_view spelling = tokens[id];
            if (!suffix.empty() && spelling.ends_with(suffix)) spelling.remove_suffix(suffix.size());
            out.clear();
            for (size_t i = 0; i < spelling.size();) {
                size_t len;
                const int b = alphabet_byte(unicode::decode_utf8(reinterpret_cast<const uint8_t*>(spelling.data()) + i, len));
                if (b < 0) return false;
                out += char(b);
                i += len;
            }
            return true;
        },
        [&](uint8_t b) { return symbols[b]; });
}

}  // namespace vantrel::pipeline
