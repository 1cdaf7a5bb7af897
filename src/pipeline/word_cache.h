// Words this thread encoded lately on the general pipeline.  Text seen once
// still repeats its words: most pieces of a document are words some earlier
// document (or sentence) had, and finding one here costs a hash and a
// compare instead of a lookup per character and a merge.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::pipeline {

// Sets of kWays slots by the words' hashes, one cache line a slot.  A word of
// at most kInlineBytes keeps its bytes in its slot, and at most kInlineIds
// ids keep there too, so that most lookups read one line, which the caller
// can fetch several words ahead (prefetch); longer words and id lists go to
// two arenas that only grow.  A set keeps its words newest first: a word
// not found goes in front and the oldest leaves, so that text seen once,
// whose words mostly come back soon or never, keeps the ones it repeats
// instead of losing them all when a table fills.  When an arena holds
// kMaxBytes the table starts empty again.  Entries carry their model's
// serial, so models never share them.
class WordCache {
public:
    static constexpr size_t kMaxWordBytes = 64, kInlineBytes = 24, kInlineIds = 5;

    // A word as the table compares it: its hash (0 for a word too long to
    // keep) and, for a word of at most kInlineBytes, its bytes in 8-byte
    // chunks, the last one packed so that with the length every byte
    // counts; zero past the word.
    struct Key {
        uint64_t hash;
        uint64_t chunks[kInlineBytes / 8];
    };

    // The table is made with the cache, so that no lookup asks whether it is.
    WordCache() : slots_(kWays << kSetBits) {}

    static Key key(uint64_t serial, std::string_view word);

    // Both slots of the word's set.
    void prefetch(const Key& key) const {
        const Slot* set = &slots_[(key.hash >> (64 - kSetBits)) * kWays];
        __builtin_prefetch(set);
        __builtin_prefetch(set + 1);
    }

    // Appends the ids of `word` (whose key is `key`) for model `serial` to
    // `out`; false when they are not here.
    bool find(const Key& key, uint64_t serial, std::string_view word, std::vector<uint32_t>& out) const;
    // The ids of `word` for model `serial`; without data when they are not here.
    std::span<const uint32_t> ids_of(const Key& key, uint64_t serial, std::string_view word) const;
    void add(const Key& key, uint64_t serial, std::string_view word, std::span<const uint32_t> ids);

private:
    // Two ways: four lost fewer words (xtts en_brown 26.8 K misses, two
    // 28.9 K) but read and moved twice the lines, more than the merges
    // they saved.
    static constexpr int kSetBits = 14;
    static constexpr size_t kWays = 2;
    static constexpr size_t kMaxBytes = size_t(1) << 20;

    // hash 0: empty, as are all the slots after it in its set.  length <= kInlineBytes: chunks is the word's Key
    // chunks; otherwise the word is bytes_[chunks[0], chunks[0] + length).
    // count <= kInlineIds: ids[0, count) are its ids; otherwise they are
    // ids_[ids[0], ids[0] + count).
    struct alignas(64) Slot {
        uint64_t hash;
        uint64_t serial;
        uint64_t chunks[kInlineBytes / 8];
        uint16_t length, count;
        uint32_t ids[kInlineIds];
    };
    static_assert(sizeof(Slot) == 64);

    // The slot of `word` in its set, or null; probe_long for words longer
    // than kInlineBytes, whose bytes are in the arena.
    const Slot* probe(const Key& key, uint64_t serial, std::string_view word) const;
    const Slot* probe_long(const Slot* set, const Key& key, uint64_t serial, std::string_view word) const;

    std::vector<Slot> slots_;
    std::vector<char> bytes_;
    std::vector<uint32_t> ids_;
};

// This thread's cache.
WordCache& word_cache();

namespace word_cache_detail {

inline uint64_t load(const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

// The bytes of a word of at most 8 in one integer, with loads of fixed
// sizes (a copy of a variable size is a call): two overlapping halves from
// 4 bytes on, else the first, middle and last byte; with the length known,
// every byte of the word counts.
inline uint64_t short_word(const char* p, size_t n) {
    if (n >= 4) return load(p, 4) | (load(p + n - 4, 4) << 32);
    if (n == 0) return 0;
    return uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 | uint64_t(uint8_t(p[n - 1])) << 16;
}

// One chunk into the hash: a multiplication, its high half folded down so
// that every bit of the chunk reaches the high bits the slot is read from.
inline uint64_t step(uint64_t h, uint64_t chunk) {
    h = (h ^ chunk) * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 32);
}

}  // namespace word_cache_detail

inline WordCache::Key WordCache::key(uint64_t serial, std::string_view word) {
    using namespace word_cache_detail;
    Key key{};
    if (word.size() <= 8) {
        // Most words: their one chunk by one multiplication, whose high
        // bits (the set) every bit of the chunk reaches.
        const uint64_t chunk = short_word(word.data(), word.size());
        key.chunks[0] = chunk;
        key.hash = (((chunk ^ serial) + word.size()) * 0x9e3779b97f4a7c15ull) | 1;
        return key;
    }
    if (word.size() > kMaxWordBytes) return key;
    uint64_t h = step(serial, word.size());
    size_t i = 0;
    for (; i + 8 <= word.size(); i += 8) {
        const uint64_t chunk = load(word.data() + i, 8);
        if (i < kInlineBytes) key.chunks[i / 8] = chunk;
        h = step(h, chunk);
    }
    const uint64_t tail = short_word(word.data() + i, word.size() - i);
    if (i < kInlineBytes) key.chunks[i / 8] = tail;
    h = step(h, tail) * 0xff51afd7ed558ccdull;
    key.hash = (h ^ (h >> 29)) | 1;
    return key;
}

inline const WordCache::Slot* WordCache::probe(const Key& key, uint64_t serial, std::string_view word) const {
    const Slot* set = &slots_[(key.hash >> (64 - kSetBits)) * kWays];
    if (word.size() > kInlineBytes) return probe_long(set, key, serial, word);
    // No call on this path (most words), so that it saves no registers.
    // A short word's hash is never 0, so the empty slots match none.
    for (const Slot* s = set; s != set + kWays; ++s)
        if (s->hash == key.hash && s->serial == serial && s->length == word.size() &&
            ((s->chunks[0] ^ key.chunks[0]) | (s->chunks[1] ^ key.chunks[1]) | (s->chunks[2] ^ key.chunks[2])) == 0)
            return s;
    return nullptr;
}

inline std::span<const uint32_t> WordCache::ids_of(const Key& key, uint64_t serial, std::string_view word) const {
    // A word too long to keep (hash 0) matches no slot: the empty ones end the probe.
    const Slot* s = probe(key, serial, word);
    if (!s) return {};
    return s->count <= kInlineIds ? std::span<const uint32_t>(s->ids, s->count)
                                  : std::span<const uint32_t>(ids_.data() + s->ids[0], s->count);
}

inline bool WordCache::find(const Key& key, uint64_t serial, std::string_view word,
                            std::vector<uint32_t>& out) const {
    const std::span<const uint32_t> ids = ids_of(key, serial, word);
    if (!ids.data()) return false;
    // One by one, as a few ids cost less so than a call to copy them.
    for (const uint32_t id : ids) out.push_back(id);
    return true;
}

}  // namespace vantrel::pipeline
