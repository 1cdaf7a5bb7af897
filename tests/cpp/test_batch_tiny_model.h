// A model built in memory for the batch, decode and special-token tests:
// ids 0..255 are the single bytes, further ids are the given extra strings,
// no merges, fast space-prefix splitting.  Every text therefore encodes to
// its bytes, which makes expected ids easy to write down.
#pragma once

#include <string>
#include <vector>

#include "model.h"

namespace tiny {

inline vantrel::TokenizerModel byte_model(const std::vector<std::string>& extra = {}) {
    vantrel::TokenizerModel m;
    auto add = [&m](std::string_view bytes) {
        m.decode_spans.push_back({uint32_t(m.decode_bytes.size()), uint32_t(bytes.size())});
        m.decode_bytes.insert(m.decode_bytes.end(), bytes.begin(), bytes.end());
    };
    for (int b = 0; b < 256; ++b) {
        m.byte_ids[b] = b;
        add(std::string(1, char(b)));
    }
    for (const std::string& s : extra) add(s);
    m.n_vocab = m.decode_spans.size();
    vantrel::build_merge_table({}, false, m.merge_table);
    m.first_merge_by_left.assign(m.n_vocab, vantrel::kNone);
    return m;
}

inline std::vector<uint32_t> bytes_of(std::string_view s) {
    return std::vector<uint32_t>(reinterpret_cast<const unsigned char*>(s.data()),
                                 reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}

}  // namespace tiny
