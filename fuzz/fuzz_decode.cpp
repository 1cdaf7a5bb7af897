// decode_ids on arbitrary id sequences: the first byte picks a model, the
// rest are little-endian uint32 ids.  The result is exactly the bytes of the
// ids below n_vocab, in order.
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode.h"
#include "fuzz_models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& all = fuzz::models();
    const vantrel::TokenizerModel& model = *all[data[0] % all.size()].model;
    std::vector<uint32_t> ids((size - 1) / 4);
    if (!ids.empty()) std::memcpy(ids.data(), data + 1, ids.size() * 4);
    // Half the inputs fold their ids into range so that most ids decode.
    if (data[0] & 0x80)
        for (uint32_t& id : ids) id %= uint32_t(model.n_vocab + 3);
    const std::vector<uint8_t> bytes = vantrel::decode_ids(model, ids);
    std::vector<uint8_t> want;
    for (uint32_t id : ids) {
        if (id >= model.n_vocab) continue;
        const vantrel::DecodeSpan s = model.decode_spans[id];
        want.insert(want.end(), model.decode_bytes.begin() + s.offset, model.decode_bytes.begin() + s.offset + s.length);
    }
    if (bytes != want) fuzz::fail("decode_ids differs from the per-id gather");
    const std::string_view text = vantrel::apply_leading_space_rule(model, bytes);
    if (text.size() + 1 < bytes.size()) fuzz::fail("leading-space rule dropped more than one byte");
    return 0;
}
