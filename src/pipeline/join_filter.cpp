#include "join_filter.h"

namespace vantrel::pipeline {

void JoinFilter::build(const TokenizerModel& model) {
    pairs_.clear();
    contexts_.clear();
    for (int b = 0; b < 256; ++b)
        byte_kinds_[b] = model.byte_ids[b] < 0 || model.is_unk_byte(uint8_t(b)) ? kNoSymbol
                         : b >= 0xE0                                            ? kLongCharacter
                                                                                : 0;
    pairs_.assign((size_t(1) << 16) / 64, 0);
    contexts_.assign((size_t(1) << kContextBits) / 64, 0);
    const auto set = [](std::vector<uint64_t>& bits, uint64_t bit) { bits[bit >> 6] |= uint64_t(1) << (bit & 63); };
    for (const MergeRule& rule : model.merges) {
        const DecodeSpan l = model.decode_spans[rule.left], r = model.decode_spans[rule.right];
        if (l.length == 0 || r.length == 0) {  // no byte to judge a place by
            pairs_.clear();
            contexts_.clear();
            return;
        }
        const uint8_t* left = model.decode_bytes.data() + l.offset;
        const uint8_t* right = model.decode_bytes.data() + r.offset;
        const unsigned x = left[l.length - 1], y = right[0];
        const unsigned left_bytes = l.length >= 2 ? 2 : 1, right_bytes = r.length >= 2 ? 2 : 1;
        set(pairs_, x << 8 | y);
        set(contexts_, context(left_bytes, left_bytes == 2 ? left[l.length - 2] << 8 | x : x, right_bytes,
                               right_bytes == 2 ? y << 8 | right[1] : y));
    }
}

}  // namespace vantrel::pipeline
