#include "decode.h"

#include <cstring>

#include "pipeline/pipeline.h"

namespace vantrel {

std::vector<uint8_t> decode_ids(const TokenizerModel& model, std::span<const uint32_t> ids) {
    if (model.decoding) {
        const std::string text = pipeline_decode(*model.decoding, ids);
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    const DecodeSpan* spans = model.decode_spans.data();
    const uint64_t n_vocab = model.n_vocab;
    size_t total = 0;
    for (uint32_t id : ids)
        if (id < n_vocab) total += spans[id].length;
    std::vector<uint8_t> out(total);
    if (total == 0) return out;
    uint8_t* dst = out.data();
    const uint8_t* src = model.decode_bytes.data();
    for (uint32_t id : ids) {
        if (id >= n_vocab) continue;
        const DecodeSpan s = spans[id];
        std::memcpy(dst, src + s.offset, s.length);
        dst += s.length;
    }
    return out;
}

std::string_view apply_leading_space_rule(const TokenizerModel& model,
                                          const std::vector<uint8_t>& bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (model.strip_leading_space && !model.decoding && !text.empty() && text[0] == ' ') text.remove_prefix(1);
    return text;
}

}  // namespace vantrel
