// The character classes of the punctuation and accent stages, which follow
// older Unicode versions than the split patterns (see classes.cpp).
#pragma once

#include <cstdint>

namespace vantrel::pipeline {

bool is_punctuation(uint32_t c);  // P, or ASCII punctuation and symbols
bool is_accent_mark(uint32_t c);  // M, as StripAccents drops them

}  // namespace vantrel::pipeline
