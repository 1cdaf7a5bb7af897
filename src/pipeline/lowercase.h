// Lowercase mapping of one character, as a per-character lowering gives it
// (no context: a capital sigma always becomes U+03C3).
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "../unicode/unicode.h"

namespace vantrel::pipeline {

void append_lowercase(uint32_t c, std::string& out);

// The characters below U+10000 that append_lowercase changes.
const std::bitset<0x10000>& bmp_lowercase_changes();

}  // namespace vantrel::pipeline
