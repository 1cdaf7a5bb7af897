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

namespace {

// What an id may end (start) with, of the ids below kSmallIds: one id,
// kNone for none, kManyIds for several.
constexpr uint32_t kManyIds = kNone - 1;

uint32_t join_edge(uint32_t a, uint32_t b) { return a == kNone ? b : b == kNone || a == b ? a : kManyIds; }

uint16_t capped(uint32_t rank) { return uint16_t(std::min<uint32_t>(rank, kRankCap)); }

// The bounds of SmallPair, over table.small as build_merge_table filled it
// with all bounds at kRankCap.  Ids far beyond the rules' count (synthetic
// tables) or edges that do not settle leave every first_rank at kRankCap:
// no pair is merged at once.
void build_first_round(const std::vector<MergeRule>& merges, MergeTable& table) {
    // All ids are below limit: at most twice the highest one.
    uint32_t bits = kSmallIds - 1;
    for (const MergeRule& r : merges) bits |= r.left | r.right | r.merged;
    const uint64_t limit = uint64_t(bits) + 1;
    if (limit > 16 * (merges.size() + kSmallIds)) return;
    std::vector<uint32_t> first_use(limit, kNone);
    for (uint32_t rank = uint32_t(merges.size()); rank-- > 0;)
        first_use[merges[rank].left] = first_use[merges[rank].right] = rank;
    // What each id may end and start with: the id itself below kSmallIds,
    // joined with what the right (left) part of every rule that makes it
    // may end (start) with.  In rank order one pass settles a table whose
    // tokens are made before any rule uses them; others pass until nothing
    // changes.
    struct Edges {
        uint32_t last, first;
    };
    std::vector<Edges> edge(limit, Edges{kNone, kNone});
    for (uint32_t id = 0; id < kSmallIds; ++id) edge[id] = {id, id};
    bool ordered = true;
    for (uint32_t rank = 0; rank < merges.size(); ++rank) ordered &= first_use[merges[rank].merged] > rank;
    for (int pass = 0;; ++pass) {
        if (pass == 8) return;
        bool changed = false;
        for (const MergeRule& r : merges) {
            Edges& e = edge[r.merged];
            const Edges joined{join_edge(e.last, edge[r.right].last), join_edge(e.first, edge[r.left].first)};
            changed |= joined.last != e.last || joined.first != e.first;
            e = joined;
        }
        if (ordered || !changed) break;
    }
    SmallPair* small = table.small.data();
    const auto lower = [](uint16_t& bound, uint32_t rank) { bound = std::min(bound, capped(rank)); };
    for (uint32_t rank = 0; rank < merges.size(); ++rank) {
        const MergeRule& r = merges[rank];
        const uint32_t p = edge[r.left].last, q = edge[r.right].first;
        if (r.right < kSmallIds && p != kNone) {
            if (p == kManyIds) {
                for (uint32_t x = 0; x < kSmallIds; ++x) lower(small[(x << 8) | r.right].ends_bound, rank);
            } else {
                lower(small[(p << 8) | r.right].ends_bound, rank);
            }
        }
        if (r.left < kSmallIds && q != kNone) {
            if (q == kManyIds) {
                for (uint32_t x = 0; x < kSmallIds; ++x) lower(small[(r.left << 8) | x].starts_bound, rank);
            } else {
                lower(small[(r.left << 8) | q].starts_bound, rank);
            }
        }
    }
    for (size_t i = 0; i < size_t(kSmallIds) * kSmallIds; ++i) {
        SmallPair& p = small[i];
        if (p.rank < kRankCap && p.rank < first_use[p.merged]) p.first_rank = uint16_t(p.rank);
        table.first_round |= p.first_rank != kRankCap;
    }
}

}  // namespace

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
    table.small.assign(size_t(kSmallIds) * kSmallIds + 1, SmallPair{kNone, 0, kRankCap, kRankCap, kRankCap, 0});
    table.small.back() = SmallPair{kNone, 0, kRankCap, 0, 0, 0};
    for (uint32_t rank = merges.size(); rank-- > 0;) {
        const MergeRule& r = merges[rank];
        if ((r.left | r.right) < kSmallIds) {
            table.small[(r.left << 8) | r.right].rank = rank;
            table.small[(r.left << 8) | r.right].merged = r.merged;
        }
    }
    table.small_limit = kSmallIds;
    table.first_round = false;
    build_first_round(merges, table);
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
