// The character classes of the punctuation and accent stages, which follow
// older Unicode versions than the split patterns (see classes.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace vantrel::pipeline {

bool is_punctuation(uint32_t c);  // P, or ASCII punctuation and symbols
bool is_accent_mark(uint32_t c);  // M, as StripAccents drops them

// Sets `bit` in table[c] for every punctuation character c below the
// table's size.
void mark_punctuation(std::span<uint8_t> table, uint8_t bit);

}  // namespace vantrel::pipeline
