// tokenizer.json to TokenizerModel: read, parse, recognise, build tables.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json.h"
#include "model.h"

namespace vantrel {

// A complete model, or nullptr with the ValueError message in `error`.
std::unique_ptr<TokenizerModel> load(std::string_view path, std::string& error);

// Fills every table of `model` plus n_vocab and merges_ordered.  Returns
// false for "no vocab" and for ids too large for uint32 tables, with the
// message in `*error` when given.
bool build_tables(const json::Value* model_section, const json::Value* added_tokens,
                  bool byte_fallback, bool ignore_merges, TokenizerModel& model,
                  std::string* error = nullptr);

}  // namespace vantrel
