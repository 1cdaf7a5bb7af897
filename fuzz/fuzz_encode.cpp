// Encoding of arbitrary valid UTF-8 with one model of each splitter: the
// first byte picks the model, the rest is the text.  Checks that the merge
// modes agree on monotonic models, that decoding gives the text back less the
// bytes that have no token wherever no unk id was emitted, that offsets tile
// the input, and that the batch and count paths equal the single-text ones.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "decode.h"
#include "encode.h"
#include "fuzz_models.h"
#include "unicode/unicode.h"

namespace {

using vantrel::MergeMode;

void check_offsets(const vantrel::TokenizerModel& model, std::string_view text, const std::vector<uint32_t>& ids,
                   bool tiles) {
    if (vantrel::offsets_refusal(model, text)) return;
    std::vector<uint32_t> offset_ids;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    vantrel::encode_with_offsets(model, text, offset_ids, spans);
    if (offset_ids != ids) fuzz::fail("offset ids != encode ids");
    if (spans.size() != ids.size()) fuzz::fail("one span per id");
    uint64_t at = 0;
    for (const auto& [start, end] : spans) {
        if (start > end || end > text.size()) fuzz::fail("span out of the text");
        if (tiles && start != at) fuzz::fail("spans leave a gap or overlap");
        at = end;
    }
    if (tiles && at != text.size()) fuzz::fail("spans stop short of the end");
}

// A byte-level vocabulary without a token for a byte, and without an unk
// token to stand for it, leaves that byte out of the ids.
std::string without_tokenless_bytes(const vantrel::TokenizerModel& model, std::string_view text) {
    std::string kept;
    for (char c : text)
        if (!model.byte_level || model.byte_ids[uint8_t(c)] >= 0) kept += c;
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& all = fuzz::models();
    const fuzz::NamedModel& named = all[data[0] % all.size()];
    const vantrel::TokenizerModel& model = *named.model;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!vantrel::unicode::is_valid_utf8(text)) return 0;

    const std::vector<uint32_t> ids = vantrel::encode_ordinary_ids(model, text, MergeMode::auto_, true);
    if (model.merges_ordered) {
        if (vantrel::encode_ordinary_ids(model, text, MergeMode::stream, true) != ids) fuzz::fail(named.name + ": stream != auto");
        if (vantrel::encode_ordinary_ids(model, text, MergeMode::scan, true) != ids) fuzz::fail(named.name + ": scan != auto");
    }
    const std::string kept = without_tokenless_bytes(model, text);
    const bool unk_emitted = std::find(ids.begin(), ids.end(), model.unk_id) != ids.end();
    // U+2581 in the text itself decodes as a space in metaspace models.
    if (named.round_trip && !unk_emitted &&
        !(model.metaspace != vantrel::MetaspaceMode::none && text.find("\xE2\x96\x81") != text.npos)) {
        const std::vector<uint8_t> bytes = vantrel::decode_ids(model, ids);
        // A Metaspace stage puts no U+2581 before a text that starts with a
        // space, so the decoder's strip takes that space.
        const bool space_taken = model.metaspace == vantrel::MetaspaceMode::pre_tokenizer && kept.starts_with(' ');
        if (vantrel::apply_leading_space_rule(model, bytes) != std::string_view(kept).substr(space_taken))
            fuzz::fail(named.name + ": decode(encode(text)) != text less its tokenless bytes");
    }
    // An unk id spans the bytes it stands for; a byte left out leaves a gap.
    check_offsets(model, text, ids, named.round_trip && kept.size() == text.size());

    // Several texts so that the pool really splits the batch.
    std::vector<std::string_view> texts;
    for (size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 5) {
        while (cut < text.size() && (uint8_t(text[cut]) & 0xC0) == 0x80) ++cut;
        texts.push_back(text.substr(0, cut));
    }
    texts.push_back(text);
    const auto batch = vantrel::encode_ordinary_batch(model, texts, 4);
    const auto counts = vantrel::count_tokens_batch(model, texts, 3);
    for (size_t k = 0; k < texts.size(); ++k) {
        const auto single = vantrel::encode_ordinary_ids(model, texts[k], MergeMode::auto_, true);
        if (batch[k] != single) fuzz::fail(named.name + ": batch != single");
        if (counts[k] != single.size()) fuzz::fail(named.name + ": count != length");
    }
    return 0;
}
