// The CJK-aware split (digit groups, CJK runs, then a word pattern), the
// hand-written equivalent of the three Isolated Split stages it stands for.
#pragma once

#include <string_view>
#include <vector>

#include "../model.h"

namespace vantrel {

// `spans` receives the pieces in text order (cleared first); `scratch` is
// working space.  Both are the caller's, reused across calls.
void split_cjk(std::string_view text, std::vector<ByteSpan>& spans, std::vector<ByteSpan>& scratch);

}  // namespace vantrel
