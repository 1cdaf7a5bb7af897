#include "word_cache.h"

#include <cstring>

#include "../model.h"

namespace vantrel::pipeline {

namespace {

uint64_t load(const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

// The bytes of a word shorter than 8 in one integer, with loads of fixed
// sizes (a copy of a variable size is a call): two overlapping halves from
// 4 bytes on, else the first, middle and last byte; with the length mixed
// in, every byte of the word counts.
uint64_t short_word(const char* p, size_t n) {
    if (n >= 4) return load(p, 4) | (load(p + n - 4, 4) << 32);
    if (n == 0) return 0;
    return uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 | uint64_t(uint8_t(p[n - 1])) << 16;
}

uint64_t word_hash(uint64_t serial, std::string_view word) {
    uint64_t h = serial * 0x9e3779b97f4a7c15ull ^ word.size();
    size_t i = 0;
    for (; i + 8 <= word.size(); i += 8) h = mix64(h ^ load(word.data() + i, 8));
    return mix64(h ^ short_word(word.data() + i, word.size() - i)) | 1;
}

}  // namespace

const WordCache::Slot* WordCache::probe(uint64_t hash, uint64_t serial, std::string_view word) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash >> (64 - kSlotBits);; at = (at + 1) & mask) {
        const Slot& s = slots_[at];
        if (s.hash == 0) return &s;
        if (s.hash == hash && s.serial == serial && s.length == word.size() &&
            std::memcmp(bytes_.data() + s.at, word.data(), word.size()) == 0)
            return &s;
    }
}

bool WordCache::find(uint64_t serial, std::string_view word, std::vector<uint32_t>& out) const {
    if (slots_.empty() || word.size() > kMaxWordBytes) return false;
    const Slot* s = probe(word_hash(serial, word), serial, word);
    if (s->hash == 0) return false;
    if (s->count == 1) out.push_back(ids_[s->first]);  // most words are one token
    else out.insert(out.end(), ids_.begin() + s->first, ids_.begin() + s->first + s->count);
    return true;
}

void WordCache::add(uint64_t serial, std::string_view word, std::span<const uint32_t> ids) {
    if (word.size() > kMaxWordBytes || ids.size() > UINT16_MAX) return;
    if (slots_.empty() || words_ >= kMaxWords || bytes_.size() + word.size() > kMaxBytes ||
        ids_.size() + ids.size() > kMaxBytes) {
        slots_.assign(size_t(1) << kSlotBits, Slot{});
        bytes_.clear();
        ids_.clear();
        words_ = 0;
    }
    const uint64_t hash = word_hash(serial, word);
    Slot& s = const_cast<Slot&>(*probe(hash, serial, word));
    if (s.hash != 0) return;
    s = Slot{hash, serial, uint32_t(bytes_.size()), uint32_t(ids_.size()), uint16_t(word.size()),
             uint16_t(ids.size())};
    bytes_.insert(bytes_.end(), word.begin(), word.end());
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    ++words_;
}

WordCache& word_cache() {
    thread_local WordCache cache;
    return cache;
}

}  // namespace vantrel::pipeline
