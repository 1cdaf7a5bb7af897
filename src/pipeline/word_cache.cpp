#include "word_cache.h"

#include <algorithm>
#include <cstring>

namespace vantrel::pipeline {

void WordCache::add(const Key& key, uint64_t serial, std::string_view word, std::span<const uint32_t> ids) {
    if (key.hash == 0 || ids.size() > UINT16_MAX) return;
    if (bytes_.size() + word.size() > kMaxBytes || ids_.size() + ids.size() > kMaxBytes) {
        slots_.assign(kWays << kSetBits, Slot{});
        bytes_.clear();
        ids_.clear();
    }
    if (probe(key, serial, word)) return;
    Slot* set = &slots_[(key.hash >> (64 - kSetBits)) * kWays];
    std::copy_backward(set, set + kWays - 1, set + kWays);
    Slot& s = set[0];
    s = Slot{key.hash, serial, {key.chunks[0], key.chunks[1], key.chunks[2]}, uint16_t(word.size()),
             uint16_t(ids.size()), {}};
    if (word.size() > kInlineBytes) {
        s.chunks[0] = bytes_.size();
        bytes_.insert(bytes_.end(), word.begin(), word.end());
    }
    if (ids.size() <= kInlineIds) {
        std::copy(ids.begin(), ids.end(), s.ids);
    } else {
        s.ids[0] = uint32_t(ids_.size());
        ids_.insert(ids_.end(), ids.begin(), ids.end());
    }
}

[[gnu::noinline]] const WordCache::Slot* WordCache::probe_long(const Slot* set, const Key& key, uint64_t serial,
                                                                std::string_view word) const {
    for (const Slot* s = set; s != set + kWays && s->hash != 0; ++s)
        if (s->hash == key.hash && s->serial == serial && s->length == word.size() &&
            std::memcmp(bytes_.data() + s->chunks[0], word.data(), word.size()) == 0)
            return s;
    return nullptr;
}

WordCache& word_cache() {
    thread_local WordCache cache;
    return cache;
}

}  // namespace vantrel::pipeline
