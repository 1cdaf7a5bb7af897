// Text rewriting before the split: a Unicode normal form and the metaspace
// convention (spaces become U+2581, optionally one in front).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "model.h"

namespace vantrel {

struct NormalizerSettings {
    NormalForm normal_form = NormalForm::none;
    MetaspaceMode metaspace = MetaspaceMode::none;
};

// Validates the root "normalizer" value (either pointer may be null when the
// key is absent) and classifies it.  On refusal returns false with the
// "unsupported normalizer stage ..." message in `error`.
bool recognise_normalizer(const json::Value* normalizer, const json::Value* pre_tokenizer,
                          NormalizerSettings& out, std::string& error);

// Returns the text to encode: `text` itself when it is already in the form
// (quick check Yes), otherwise `storage` filled with the normalised text.
std::string_view normalize_text(NormalForm form, std::string_view text, std::string& storage);

// Alignment of rewritten text with the text a caller gave.  Each byte of a
// rewritten text has the Origin of its character: the span [start, end) of
// characters of the caller's text it stands for.
struct Origin {
    uint32_t start;
    uint32_t end;
};

// How one rewrite made its output: per output character, the byte offset
// in the input of the character it takes the place of, or kInserted for one
// that the rewrite added.  An added character stands for the character
// before it, or at the start for the first one after it that is not added.
inline constexpr uint32_t kInserted = 0xFFFFFFFF;
// Added as kInserted, but at the start it stands for no character: the
// empty span where the first one after it starts.
inline constexpr uint32_t kInsertedEmpty = 0xFFFFFFFE;

// Each byte of `text` with the origin of its own character.
void own_origins(std::string_view text, std::vector<Origin>& origins);

// The Origins of the bytes of `out`, which a rewrite described by `sources`
// made from text whose bytes had `in`.
void realign(std::string_view out, const std::vector<uint32_t>& sources, const std::vector<Origin>& in,
             std::vector<Origin>& origins);

// normalize_text keeping the sources of the characters of `storage`; false
// (with nothing written) when `text` is already in the form.
bool normalize_text_sources(NormalForm form, std::string_view text, std::string& storage,
                            std::vector<uint32_t>& sources);

// Spaces to U+2581 and the prepend rule of `mode` into `out` (cleared first).
void apply_metaspace(MetaspaceMode mode, bool with_prefix, std::string_view text, std::string& out);

}  // namespace vantrel
