// Unicode normalisation (UAX #15) for the four forms, with the quick check,
// from tables generated out of the Unicode 9.0.0 character database: the
// version the reference's normalisers apply, older than the classes'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::unicode {

enum class Form { nfc, nfd, nfkc, nfkd };

enum class QuickCheck { yes, no, maybe };

QuickCheck quick_check(Form form, std::string_view text);

// Full normalisation of valid UTF-8 `text` into `out` (cleared first).
void normalize(Form form, std::string_view text, std::string& out);

// normalize, with one change per character written, in the reference's
// terms: 0 for a character that takes the place of the next character of
// `text`, 1 for one inserted after the character before it, -n for one that
// takes the place of the next character and swallows the n after it.
void normalize_changes(Form form, std::string_view text, std::string& out, std::vector<int32_t>& changes);

}  // namespace vantrel::unicode
