// Ordinary encoding of one text: normalise, cut into pieces, merge each piece.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/bpe.h"
#include "model.h"
#include "normalizer.h"

namespace vantrel {

// The ids of `text` (valid UTF-8) without special-token handling.
// Reentrant; reads only the model.
std::vector<uint32_t> encode_ordinary_ids(const TokenizerModel& model, std::string_view text,
                                          MergeMode mode, bool with_prefix);

// encode_ordinary_ids in two steps, for added tokens matched on normalised
// text: the model's normalizer applied to `text`, and the ids of a text
// already normalised (not normalised again: a normalizer need not be
// idempotent).
std::string normalized_text(const TokenizerModel& model, std::string_view text);
std::vector<uint32_t> encode_normalized_ids(const TokenizerModel& model, std::string_view text, MergeMode mode,
                                            bool with_prefix);

// normalized_text with the Origin of each byte of `out` in characters of
// `text`; false (nothing written) when the normalizer leaves `text` as it is.
bool normalized_text_aligned(const TokenizerModel& model, std::string_view text, std::string& out,
                             std::vector<Origin>& origins);

// The ids of `text` (already normalised when `normalized`) with, for each,
// the span of characters of `text` it covers as the reference gives it;
// false with the reason in `error` where they cannot be given.
bool encode_offsets(const TokenizerModel& model, std::string_view text, bool with_prefix, bool normalized,
                    std::vector<uint32_t>& ids, std::vector<Origin>& spans, std::string& error);

// Appends the ids of one byte-level piece to scratch.output as merging its
// bytes gives them, without the whole-piece table and the piece cache that
// encode_ordinary_ids consults first.
void encode_piece_merged(const TokenizerModel& model, MergeScratch& scratch, std::string_view piece,
                         MergeMode mode);

// The keys of blank_run_keys that a byte-level model encodes to several
// tokens, each with those ids: what WholeTable keeps as several.  Needs the
// merge table and, with ignore_merges, the piece table; none when some id
// is kSeveral or above.
struct SeveralTokens {
    std::string key;
    std::vector<uint32_t> ids;
};
std::vector<SeveralTokens> blank_runs_of_several(const TokenizerModel& model);

// Appends the ids of one byte-fallback piece (characters, then <0xHH> bytes).
// merge_fallback_piece: as merging its characters gives them, without the
// whole-piece table and the piece cache.
void merge_fallback_piece(const TokenizerModel& model, MergeScratch& scratch, std::string_view piece,
                          MergeMode mode);
void encode_fallback_piece(const TokenizerModel& model, MergeScratch& scratch,
                           std::string_view piece, MergeMode mode);

// encode_with_offsets: the refusal message for this model and text, if any
// (run with the interpreter lock held, before the native work).
std::optional<std::string> offsets_refusal(const TokenizerModel& model, std::string_view text);

// Ids with the byte span of the input that each covers.
void encode_with_offsets(const TokenizerModel& model, std::string_view text,
                         std::vector<uint32_t>& ids,
                         std::vector<std::pair<uint64_t, uint64_t>>& spans);

}  // namespace vantrel
