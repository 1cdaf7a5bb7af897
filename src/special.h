// Special-token registration and the special-aware encode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace vantrel {

// Builds the matcher for `contents`; on refusal returns false with the
// "special-token matcher: ..." message.  An empty list gives no matcher.
bool build_special_matcher(const std::vector<std::string>& contents,
                           std::shared_ptr<const AhoCorasick>& out, std::string& error);

// Cuts at registered tokens, strips Unicode white space as flagged, encodes the
// gaps ordinarily and splices the ids.  Throws InternalError when a match's
// index has no lstrip, rstrip or id entry.
std::vector<uint32_t> encode_special_ids(const TokenizerModel& model, std::string_view text);

// Whether `text` holds one of the registered special tokens: callers that
// refuse such text ask this first.
bool holds_special(const TokenizerModel& model, std::string_view text);

}  // namespace vantrel
