// The single-text operations mapped over many inputs (worker pools, results
// in input order).  No Python here: inputs are views the caller keeps alive.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model.h"

namespace vantrel {

std::vector<std::vector<uint32_t>> encode_ordinary_batch(const TokenizerModel& model,
                                                         const std::vector<std::string_view>& texts,
                                                         size_t num_threads);
// Sequential when num_threads is 1 or fewer than 2 texts.
std::vector<std::vector<uint32_t>> encode_ordinary_many(const TokenizerModel& model,
                                                        const std::vector<std::string_view>& texts,
                                                        size_t num_threads);
std::vector<uint64_t> count_tokens_batch(const TokenizerModel& model,
                                         const std::vector<std::string_view>& texts,
                                         size_t num_threads);
std::vector<std::vector<uint32_t>> encode_special_batch(const TokenizerModel& model,
                                                        const std::vector<std::string_view>& texts,
                                                        size_t num_threads);
std::vector<std::vector<uint8_t>> decode_batch(const TokenizerModel& model,
                                               const std::vector<std::vector<uint32_t>>& sequences,
                                               size_t num_threads);

}  // namespace vantrel
