// The CJK-aware split (digit groups, CJK runs, then a word pattern), the
// hand-written equivalent of the three Isolated Split stages it stands for,
// in one pass that streams the pieces.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel {

// The ends of the next pieces from `start` (a character boundary below
// text.size()), at most `max` of them, in ends[0..); returns how many, which
// is `max` unless the text ends first.
size_t next_cjk_piece_ends(std::string_view text, size_t start, size_t* ends, size_t max);

}  // namespace vantrel
