// Ids back to bytes: a gather of each id's prepared byte string.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "model.h"

namespace vantrel {

// Concatenated bytes of every id below n_vocab, allocated once at size.
std::vector<uint8_t> decode_ids(const TokenizerModel& model, std::span<const uint32_t> ids);

// The bytes to turn into text: one leading space dropped when the model's
// decoder strips it.
std::string_view apply_leading_space_rule(const TokenizerModel& model,
                                          const std::vector<uint8_t>& bytes);

}  // namespace vantrel
