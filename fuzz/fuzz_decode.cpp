// decode_ids on arbitrary id sequences: the first byte picks a model, the
// rest are little-endian uint32 ids.  Ids at or beyond n_vocab are skipped.
// Decoding by the tables gives exactly the bytes of the other ids, in order;
// decoding by the file's decoders gives valid UTF-8.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "decode.h"
#include "fuzz_models.h"
#include "unicode/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& all = fuzz::models();
    const fuzz::NamedModel& named = all[data[0] % all.size()];
    const vantrel::TokenizerModel& model = *named.model;
    std::vector<uint32_t> ids((size - 1) / 4);
    if (!ids.empty()) std::memcpy(ids.data(), data + 1, ids.size() * 4);
    // Half the inputs fold their ids into range so that most ids decode.
    if (data[0] & 0x80)
        for (uint32_t& id : ids) id %= uint32_t(model.n_vocab + 3);
    const std::vector<uint8_t> bytes = vantrel::decode_ids(model, ids);
    std::vector<uint32_t> in_range;
    for (uint32_t id : ids)
        if (id < model.n_vocab) in_range.push_back(id);
    if (model.decoding) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!vantrel::unicode::is_valid_utf8(text)) fuzz::fail(named.name + ": the file's decoders gave invalid UTF-8");
        if (vantrel::decode_ids(model, in_range) != bytes) fuzz::fail(named.name + ": ids beyond n_vocab changed the text");
    } else {
        std::vector<uint8_t> want;
        for (uint32_t id : in_range) {
            const vantrel::DecodeSpan s = model.decode_spans[id];
            want.insert(want.end(), model.decode_bytes.begin() + s.offset,
                        model.decode_bytes.begin() + s.offset + s.length);
        }
        if (bytes != want) fuzz::fail(named.name + ": decode_ids differs from the per-id gather");
    }
    const std::string_view text = vantrel::apply_leading_space_rule(model, bytes);
    if (text.size() + 1 < bytes.size()) fuzz::fail(named.name + ": leading-space rule dropped more than one byte");
    return 0;
}
