// Words this thread encoded lately on the general pipeline.  Text seen once
// still repeats its words: most pieces of a document are words some earlier
// document (or sentence) had, and finding one here costs a hash and a
// compare instead of a lookup per character and a merge.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::pipeline {

// Open addressing over the words' hashes; the words and their ids live in
// two arenas that only grow, until the table holds kMaxWords or the arenas
// kMaxBytes, when it starts empty again.  Entries carry their model's
// serial, so models never share them.
class WordCache {
public:
    static constexpr size_t kMaxWordBytes = 64;

    // Appends the ids of `word` for model `serial` to `out`; false when
    // they are not here.
    bool find(uint64_t serial, std::string_view word, std::vector<uint32_t>& out) const;
    void add(uint64_t serial, std::string_view word, std::span<const uint32_t> ids);

private:
    static constexpr int kSlotBits = 15;
    static constexpr size_t kMaxWords = size_t(1) << (kSlotBits - 1);  // half full at most
    static constexpr size_t kMaxBytes = size_t(1) << 20;

    // hash 0: empty.  bytes[at, at + length) is the word, ids[first, first
    // + count) its ids.
    struct Slot {
        uint64_t hash;
        uint64_t serial;
        uint32_t at, first;
        uint16_t length, count;
    };

    const Slot* probe(uint64_t hash, uint64_t serial, std::string_view word) const;

    std::vector<Slot> slots_;
    std::vector<char> bytes_;
    std::vector<uint32_t> ids_;
    size_t words_ = 0;
};

// This thread's cache.
WordCache& word_cache();

}  // namespace vantrel::pipeline
