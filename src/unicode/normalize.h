// Unicode normalisation (UAX #15) for the four forms, with the quick check,
// from tables generated out of the Unicode 9.0.0 character database: the
// version the reference's normalisers apply, older than the classes'.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::unicode {

enum class Form { nfc, nfd, nfkc, nfkd };

enum class QuickCheck { yes, no, maybe };

QuickCheck quick_check(Form form, std::string_view text);

// Full normalisation of valid UTF-8 `text` into `out` (cleared first).
void normalize(Form form, std::string_view text, std::string& out);

}  // namespace vantrel::unicode
