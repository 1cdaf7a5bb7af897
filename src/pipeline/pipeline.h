// The general pipeline: models whose normalizer, pre-tokenizer, subword
// affixes or decoder no fast path reproduces run here, stage by stage as
// their file lists them, over spans of the normalised text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "../bpe/bpe.h"
#include "../json.h"
#include "../normalizer.h"

namespace vantrel {

struct Pipeline;
struct TokenizerModel;

// The stages of a tokenizer file (its root object), or null with the
// refusal, which names the section, the stage and the setting, in `error`.
std::shared_ptr<Pipeline> recognise_pipeline(const json::Value& root, std::string& error);

// Takes the vocabulary and added-token strings of `root` (ids below n_vocab,
// as the loader has checked them).
void read_vocabulary(Pipeline& pipeline, const json::Value& root, uint64_t n_vocab);

// What the stages take from the model's tables once they are built (the
// places its merges cannot cross).
void read_merges(Pipeline& pipeline, const TokenizerModel& model);

// Whether the vocabulary spells the byte-level alphabet (a ByteLevel
// pre-tokenizer stage feeds the model); otherwise it spells characters.
bool spells_byte_level(const Pipeline& pipeline);

// Bytes of the continuing_subword_prefix: a merge's right part carries it,
// the merged token does not.
size_t subword_prefix_length(const Pipeline& pipeline);

// Appends the ids of `text` (one section between added tokens; the first
// one has `first_section`) to scratch.output.
void pipeline_encode(const TokenizerModel& model, std::string_view text, bool first_section, MergeMode mode,
                     MergeScratch& scratch);

// The two halves of pipeline_encode: the text through the file's normalizers,
// and the stages after them on text already normalised.  Added tokens matched
// on normalised text need the text between those halves.
std::string pipeline_normalize(const Pipeline& pipeline, std::string_view text);
void pipeline_encode_normalized(const TokenizerModel& model, std::string_view text, bool first_section,
                                MergeMode mode, MergeScratch& scratch);

// pipeline_normalize keeping the Origin, in characters of `text`, of each
// byte of the result.
std::string pipeline_normalize_aligned(const Pipeline& pipeline, std::string_view text, std::vector<Origin>& origins);

// pipeline_encode (pipeline_encode_normalized when `normalized`) with, for
// each id, the span of characters of `text` it covers as the reference gives
// it (spans[i] for scratch.output[i]).
void pipeline_encode_offsets(const TokenizerModel& model, std::string_view text, bool first_section, bool normalized,
                             MergeScratch& scratch, std::vector<Origin>& spans);

// The text of `ids` as the file's decoder gives it (valid UTF-8).
std::string pipeline_decode(const Pipeline& pipeline, std::span<const uint32_t> ids);

// Whether a model's own tables decode as `decoder` (the file's, null when it
// has none) does: each id's bytes, one leading space dropped when the model
// strips it.  That holds for ByteLevel on byte-level vocabularies, and on
// byte-fallback ones for the metaspace Replace, ByteFallback and Fuse, with
// or without a Strip of one leading space.  A file without a decoder keeps
// the tables' decoding.
bool tables_decode_as(const json::Value* decoder, bool byte_fallback);

}  // namespace vantrel
