// Pre-tokenizer recognition (which splitter serves a model, or refusal) and
// the general regex splitter with the Isolated behaviour.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "model.h"

namespace vantrel {

struct SplitterSettings {
    bool cjk_split = false;
    FastSplitConfig fast_split;
    std::vector<Regex> split_regexes;
    // Metaspace pre-tokenizer: whether it cuts before every U+2581 (its
    // `split`) and whether it may prepend one (its `prepend_scheme`).
    bool metaspace_split_every = false;
    bool metaspace_prefix = true;
};

// On refusal returns false with the exact load message in `error`.
bool recognise_pre_tokenizer(const json::Value* pre_tokenizer, bool byte_fallback,
                             MetaspaceMode metaspace, SplitterSettings& out, std::string& error);

// Cuts `text` with each pattern in turn; `out` receives the spans (cleared
// first), `scratch` is working space.  A search that gives up throws
// SearchError (regex.h).
void regex_split(const std::vector<Regex>& patterns, std::string_view text, MatchScratch& match,
                 std::vector<ByteSpan>& out, std::vector<ByteSpan>& scratch);

}  // namespace vantrel
