// Text rewriting before the split: a Unicode normal form and the metaspace
// convention (spaces become U+2581, optionally one in front).
#pragma once

#include <string>
#include <string_view>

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

// Spaces to U+2581 and the prepend rule of `mode` into `out` (cleared first).
void apply_metaspace(MetaspaceMode mode, bool with_prefix, std::string_view text, std::string& out);

}  // namespace vantrel
