// The hand-written scanner for the three common byte-level split pattern
// families: one pass, no allocation, no regex engine.
#pragma once

#include <cstddef>
#include <string_view>

#include "../model.h"

namespace vantrel {

// End of the piece that starts at `start` (a character boundary below
// text.size()); always greater than `start`.
size_t next_piece_end(const FastSplitConfig& config, std::string_view text, size_t start);

// The ends of the next pieces from `start` (a character boundary below
// text.size()), at most `max` of them, in ends[0..); returns how many, which
// is `max` unless the text ends first.  One call per run of pieces spares
// the encoder a call per piece.
size_t next_piece_ends(const FastSplitConfig& config, std::string_view text, size_t start, size_t* ends,
                       size_t max);

}  // namespace vantrel
