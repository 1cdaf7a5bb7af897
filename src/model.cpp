#include "model.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace vantrel {

void* allocate_table(size_t bytes) {
    constexpr size_t kHuge = size_t(2) << 20;
    void* p = nullptr;
    if (bytes >= (size_t(1) << 20)) {
        p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
        if (p) madvise(p, bytes, MADV_HUGEPAGE);
    } else {
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return p;
}

// Insertion takes the first empty slot, so a lookup finds a repeated pair at
// its first rank; the keys passed on the way tell whether any pair repeats,
// which spares the loader a pass of its own.  side_bits: see MergeTable.
bool build_merge_table(const std::vector<MergeRule>& merges, bool side_bits, MergeTable& table) {
    size_t n = 16;
    while (n < 3 * merges.size()) n <<= 1;
    table.mask = n - 1;
    table.slots.assign(n, MergeSlot{0, 0, 0});
    constexpr uint32_t kAhead = 16;  // prefetch distance of the random slot writes
    bool repeated = false;
    for (uint32_t rank = 0; rank < merges.size(); ++rank) {
        if (rank + kAhead < merges.size()) {
            const MergeRule& ahead = merges[rank + kAhead];
            __builtin_prefetch(&table.slots[pair_hash(pair_key(ahead.left, ahead.right)) & table.mask], 1);
        }
        const MergeRule& r = merges[rank];
        const uint64_t key = pair_key(r.left, r.right);
        uint64_t i = pair_hash(key) & table.mask;
        for (; table.slots[i].key != 0; i = (i + 1) & table.mask) repeated |= table.slots[i].key == key;
        table.slots[i] = {key, rank, r.merged};
    }
    // The direct part answers as the slots do.
    table.small.assign(size_t(kSmallIds) * kSmallIds, PairHit{kNone, 0});
    for (uint32_t rank = merges.size(); rank-- > 0;) {
        const MergeRule& r = merges[rank];
        if ((r.left | r.right) < kSmallIds) table.small[(r.left << 8) | r.right] = {rank, r.merged};
    }
    table.small_limit = kSmallIds;
    build_pair_filter(merges, table);
    if (!side_bits) return !repeated;
    uint32_t limit = 0;
    for (const MergeRule& r : merges) limit = std::max({limit, r.left + 1, r.right + 1});
    table.as_left.assign((size_t(limit) + 63) / 64, 0);
    table.as_right.assign((size_t(limit) + 63) / 64, 0);
    for (const MergeRule& r : merges) {
        table.as_left[r.left >> 6] |= uint64_t(1) << (r.left & 63);
        table.as_right[r.right >> 6] |= uint64_t(1) << (r.right & 63);
    }
    table.side_limit = limit;
    return !repeated;
}

void build_pair_filter(const std::vector<MergeRule>& merges, MergeTable& table) {
    // A few hundred kilobytes on large vocabularies.
    table.pairs.reset(merges.size());
    for (const MergeRule& r : merges) table.pairs.add(pair_hash(pair_key(r.left, r.right)));
}

bool whole_beyond_slot_equal(const TokenizerModel& model, uint32_t id, const unsigned char* p, size_t n) {
    constexpr size_t kept = 8 * kWholeWords;
    return std::memcmp(model.decode_bytes.data() + model.decode_spans[id].offset + kept, p + kept, n - kept) == 0;
}

std::vector<std::string> blank_run_keys() {
    std::vector<std::string> keys;
    for (const std::string_view line_end : {"", "\n", "\n\n", "\r\n"})
        for (const char blank : {' ', '\t'})
            for (size_t n = line_end.empty() ? 2 : 1; line_end.size() + n <= 8 * kWholeWords; ++n)
                keys.push_back(std::string(line_end) + std::string(n, blank));
    return keys;
}

uint64_t ModelSerial::next() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

TokenizerModel::TokenizerModel() {
    for (int& id : byte_ids) id = -1;
    for (uint32_t& id : ascii_ids) id = kNone;
}

// Length-seeded multiply-xorshift over 8-byte words; pieces are short, so
// this is a handful of multiplications per lookup.
uint64_t hash_bytes(std::string_view bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    uint64_t h = 0x9e3779b97f4a7c15ull ^ (n * 0xff51afd7ed558ccdull);
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix64(h ^ w);
        p += 8;
        n -= 8;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    return mix64(h ^ tail ^ (uint64_t(n) << 59));
}

uint32_t lookup_piece(const TokenizerModel& model, std::string_view bytes) {
    const PieceTable& t = model.piece_ids;
    if (t.slots.empty()) return kNone;
    uint64_t i = hash_bytes(bytes) & t.mask;
    for (;;) {
        const uint32_t id = t.slots[i];
        if (id == kNone) return kNone;
        const DecodeSpan s = model.decode_spans[id];
        if (s.length == bytes.size() &&
            std::memcmp(model.decode_bytes.data() + s.offset, bytes.data(), bytes.size()) == 0)
            return id;
        i = (i + 1) & t.mask;
    }
}

}  // namespace vantrel
