// tokenizer.json to TokenizerModel: read (or take the text), parse, recognise, build tables.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json.h"
#include "model.h"

namespace vantrel {

// A complete model, or nullptr with the message in `error`.  When the file
// could not be opened or read, `*os_error` (when given) receives the errno;
// it is left alone for a file that was read but is not a usable tokenizer.
// The file is read once into memory and then loaded as load_text does.
std::unique_ptr<TokenizerModel> load(std::string_view path, std::string& error, int* os_error = nullptr);

// The same from the text of a tokenizer.json held in memory; the model's
// path stays empty.
std::unique_ptr<TokenizerModel> load_text(std::string_view text, std::string& error);

// The byte a "<0xHH>" token stands for (also "<0x+H>", as an unsigned
// parse reads it), or -1 for any other string.
int byte_token(std::string_view s);

// Fills every table of `model` plus n_vocab and merges_ordered.  Returns
// false for "no vocab" and for ids too large for uint32 tables, with the
// message in `*error` when given.  A merge's right part starts with
// `subword_prefix_length` bytes of continuing prefix, which the merged
// token leaves out.
bool build_tables(const json::Value* model_section, const json::Value* added_tokens,
                  bool byte_fallback, bool ignore_merges, TokenizerModel& model,
                  std::string* error = nullptr, size_t subword_prefix_length = 0);

}  // namespace vantrel
