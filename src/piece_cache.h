// Pieces this thread merged lately, by their bytes.
//
// Words recur in real text, and a piece of several tokens costs a pass of
// pair lookups per merge but one hash to find here.  Sets of two entries of
// a cache line each, the newer first; an entry keeps its piece's bytes, so
// a hit is exact, and its model's serial, so models never share entries.
// Pieces longer than such an entry keeps have entries of their own, fewer
// and larger: the rules of '=' or '-' that code draws across its comments
// recur all through a file and are the dearest pieces to merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vantrel {

// An entry's bytes, then its ids at kCachedIdBytes each, share kCachedRoom
// bytes: a long word of few tokens (a Cyrillic word of twelve letters is 25
// bytes, four or five tokens) fits as well as a short one of many.  Ids of
// 2^24 or more are not kept.
inline constexpr size_t kCachedRoom = 54, kCachedIdBytes = 3;
inline constexpr uint32_t kCachedIdLimit = uint32_t(1) << (8 * kCachedIdBytes);
inline constexpr int kCacheBits = 14;  // entries, kWays to a set
inline constexpr size_t kWays = 2;
static_assert(kWays == 2, "append_from and keep_in look at two entries of a set");
inline constexpr size_t kFixedIds = 8;
// A piece that is merged has two ids at least.
inline constexpr size_t kMinCached = 2, kMaxCached = kCachedRoom - 2 * kCachedIdBytes;

// Aligned, so that an entry is the one line its prefetch asks for.  The
// bytes come first: an id is read and written as four bytes, and the byte
// past the last id is still the entry's.
struct alignas(64) CachedPiece {
    uint8_t data[kCachedRoom];  // length bytes, then count ids
    uint8_t length;
    uint8_t count;
    uint64_t serial;  // 0: empty
};
static_assert(sizeof(CachedPiece) == 64, "one cache line per entry");
static_assert(offsetof(CachedPiece, serial) == 56, "nothing between the ids and the line's end but the header");

// An entry for a piece of more than kMaxCached bytes: its bytes, then its
// ids at four bytes each, in kLongRoom bytes.  Direct-mapped: few distinct
// long pieces recur, and a miss costs less than merging one.
inline constexpr size_t kLongEntrySize = 512, kLongBits = 7;
inline constexpr size_t kLongRoom = kLongEntrySize - 16;
inline constexpr size_t kMaxLong = kLongRoom - 2 * sizeof(uint32_t);
struct alignas(64) LongCachedPiece {
    uint64_t serial;  // 0: empty
    uint32_t length;
    uint32_t count;
    uint8_t data[kLongRoom];  // length bytes, then count ids
};
static_assert(sizeof(LongCachedPiece) == kLongEntrySize, "the header and the room fill the entry");

struct PieceCache {
    CachedPiece sets[size_t(1) << kCacheBits];
    LongCachedPiece longs[size_t(1) << kLongBits];
};

// This thread's cache, made on first use.  Looked up once per encode call:
// a thread-local access costs a call in a shared library.
PieceCache* piece_cache();

inline bool cacheable(size_t n) { return n >= kMinCached && n <= kMaxCached; }
inline bool cacheable_long(size_t n) { return n > kMaxCached && n <= kMaxLong; }

// The first entry of the set for `hash`.
inline CachedPiece* cache_set(CachedPiece* cache, uint64_t hash) {
    return cache + (hash >> (64 - kCacheBits) & ~(kWays - 1));
}

// The long entry for `hash`.
inline LongCachedPiece* long_entry(PieceCache* cache, uint64_t hash) {
    return cache->longs + (hash >> (64 - kLongBits));
}

// Appends the ids `e` holds for `bytes` of the model with `serial`; false,
// appending nothing, when it holds another piece.
inline bool append_entry(const CachedPiece& e, uint64_t serial, std::string_view bytes, std::vector<uint32_t>& out) {
    const size_t n = bytes.size();
    if (e.serial != serial || e.length != n || std::memcmp(e.data, bytes.data(), n) != 0) return false;
    uint32_t ids[kCachedRoom / kCachedIdBytes];
    const auto id_at = [&](size_t k) {
        uint32_t id;
        std::memcpy(&id, e.data + n + kCachedIdBytes * k, 4);
        ids[k] = id & (kCachedIdLimit - 1);
    };
    // Most entries have at most kFixedIds ids: reading that many whatever
    // the count, where they stay inside the entry, spares a loop whose end
    // text makes unpredictable.
    size_t k = 0;
    if (n + kCachedIdBytes * (kFixedIds - 1) + 4 <= sizeof(CachedPiece))
        for (; k < kFixedIds; ++k) id_at(k);
    for (; k < e.count; ++k) id_at(k);
    out.insert(out.end(), ids, ids + e.count);
    return true;
}

// The two kinds of entry share one shape, so that a piece is found, merged
// and kept by the same steps whichever kind it has: append_from(entry, ...)
// appends the ids kept for a piece, keep_in(entry, ...) keeps them, `entry`
// being a set or a long entry.

// Appends the ids the set holds for `bytes`, as append_entry.
inline bool append_from(const CachedPiece* set, uint64_t serial, std::string_view bytes, std::vector<uint32_t>& out) {
    return append_entry(set[0], serial, bytes, out) || append_entry(set[1], serial, bytes, out);
}

// Makes the set's first entry hold `ids` for `bytes` when they fit, the
// one it held moving to the second; else leaves the set as it was, or its
// first entry empty when an id is too large to keep.
inline void keep_in(CachedPiece* set, uint64_t serial, std::string_view bytes, const uint32_t* ids, size_t count) {
    const size_t n = bytes.size();
    if (n + count * kCachedIdBytes > kCachedRoom) return;
    set[1] = set[0];
    CachedPiece& e = set[0];
    std::memcpy(e.data, bytes.data(), n);
    // Each id's fourth byte is overwritten by the next id, the last one's
    // by the header below.
    uint32_t all = 0;
    for (size_t k = 0; k < count; ++k) {
        std::memcpy(e.data + n + kCachedIdBytes * k, &ids[k], 4);
        all |= ids[k];
    }
    e.length = uint8_t(n);
    e.count = uint8_t(count);
    e.serial = all < kCachedIdLimit ? serial : 0;
}

// Appends the ids `e` holds for `bytes` of the model with `serial`, as
// append_entry.
inline bool append_from(const LongCachedPiece* entry, uint64_t serial, std::string_view bytes, std::vector<uint32_t>& out) {
    const LongCachedPiece& e = *entry;
    const size_t n = bytes.size();
    if (e.serial != serial || e.length != n || std::memcmp(e.data, bytes.data(), n) != 0) return false;
    const size_t at = out.size();
    out.resize(at + e.count);
    std::memcpy(out.data() + at, e.data + n, e.count * sizeof(uint32_t));
    return true;
}

// Makes `e` hold `ids` for `bytes` when they fit, else leaves it as it was.
inline void keep_in(LongCachedPiece* entry, uint64_t serial, std::string_view bytes, const uint32_t* ids, size_t count) {
    LongCachedPiece& e = *entry;
    const size_t n = bytes.size();
    if (n + count * sizeof(uint32_t) > kLongRoom) return;
    std::memcpy(e.data, bytes.data(), n);
    std::memcpy(e.data + n, ids, count * sizeof(uint32_t));
    e.length = uint32_t(n);
    e.count = uint32_t(count);
    e.serial = serial;
}

}  // namespace vantrel
