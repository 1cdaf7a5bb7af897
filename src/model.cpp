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

// What the ids may end and start with, over the rules alone: the id itself
// below kSmallIds, joined with what the right (left) part of every rule that
// makes it may end (start) with.  In rank order one pass settles a table
// whose tokens are made before any rule uses them; others pass until nothing
// changes.  Empty when eight passes do not settle.
struct RuleEdges {
    struct Edges {
        uint32_t last, first;
    };
    std::vector<Edges> edge;
    uint32_t last(uint32_t id) const { return edge[id].last; }
    uint32_t first(uint32_t id) const { return edge[id].first; }
};

RuleEdges edges_by_rules(const std::vector<MergeRule>& merges, const std::vector<uint32_t>& first_use) {
    RuleEdges e;
    e.edge.assign(first_use.size(), RuleEdges::Edges{kNone, kNone});
    for (uint32_t id = 0; id < kSmallIds; ++id) e.edge[id] = {id, id};
    bool ordered = true;
    for (uint32_t rank = 0; rank < merges.size(); ++rank) ordered &= first_use[merges[rank].merged] > rank;
    for (int pass = 0; pass < 8; ++pass) {
        bool changed = false;
        for (const MergeRule& r : merges) {
            RuleEdges::Edges& t = e.edge[r.merged];
            const RuleEdges::Edges joined{join_edge(t.last, e.edge[r.right].last),
                                          join_edge(t.first, e.edge[r.left].first)};
            changed |= joined.last != t.last || joined.first != t.first;
            t = joined;
        }
        if (ordered || !changed) return e;
    }
    e.edge.clear();
    return e;
}

// The same edges from the spelling, without passes over the rules, where
// each rule's token is spelled as its parts joined (the caller's word) and:
// every part of two or more bytes is made by some rule, at or above
// kSmallIds; the parts of one byte are one id per byte; and no other id
// below kSmallIds is in a rule.  Then, by induction over the length, what a
// part may end (start) with is the one-byte part of its last (first) byte,
// if that is below kSmallIds, else none.  Only the parts are asked for.
struct SpelledEdges {
    std::vector<uint16_t> ends;  // an id's last byte, then its first
    uint32_t byte_part[256];
    uint32_t last(uint32_t id) const { return byte_part[ends[id] & 0xFF]; }
    uint32_t first(uint32_t id) const { return byte_part[ends[id] >> 8]; }
};

// False where the spelling does not decide the edges (tokens made by no
// rule, several ids of one byte, a part below kSmallIds of other lengths).
bool edges_by_spelling(const TokenizerModel& spelled, const std::vector<uint32_t>& first_use,
                       const std::vector<uint64_t>& made, SpelledEdges& e) {
    std::fill(std::begin(e.byte_part), std::end(e.byte_part), kNone);
    e.ends.assign(first_use.size(), 0);
    const size_t n = std::min(first_use.size(), spelled.decode_spans.size());
    for (uint32_t id = 0; id < n; ++id) {
        const bool part = first_use[id] != kNone, formed = (made[id >> 6] >> (id & 63)) & 1;
        if (!part && !formed) continue;
        const DecodeSpan s = spelled.decode_spans[id];
        if (s.length == 0) return false;
        const uint8_t* b = spelled.decode_bytes.data() + s.offset;
        e.ends[id] = uint16_t(b[s.length - 1] | b[0] << 8);
        if (s.length == 1) {
            uint32_t& holder = e.byte_part[b[0]];
            if (formed || (holder != kNone && holder != id)) return false;
            holder = id;
        } else if (id < kSmallIds || (part && !formed)) {
            return false;
        }
    }
    for (uint32_t& id : e.byte_part)
        if (id >= kSmallIds) id = kNone;
    return true;
}

// Lowers the bounds of SmallPair for every rule, from what its parts may
// end and start with.
template <class Edges>
void lower_bounds(const std::vector<MergeRule>& merges, const Edges& edges, SmallPair* small) {
    const auto lower = [](uint16_t& bound, uint32_t rank) { bound = std::min(bound, capped(rank)); };
    for (uint32_t rank = 0; rank < merges.size(); ++rank) {
        const MergeRule& r = merges[rank];
        if (r.right < kSmallIds) {
            const uint32_t p = edges.last(r.left);
            if (p == kManyIds) {
                for (uint32_t x = 0; x < kSmallIds; ++x) lower(small[(x << 8) | r.right].ends_bound, rank);
            } else if (p != kNone) {
                lower(small[(p << 8) | r.right].ends_bound, rank);
            }
        }
        if (r.left < kSmallIds) {
            const uint32_t q = edges.first(r.right);
            if (q == kManyIds) {
                for (uint32_t x = 0; x < kSmallIds; ++x) lower(small[(r.left << 8) | x].starts_bound, rank);
            } else if (q != kNone) {
                lower(small[(r.left << 8) | q].starts_bound, rank);
            }
        }
    }
}

// The bounds of SmallPair, over table.small as build_merge_table filled it
// with all bounds at kRankCap.  Ids far beyond the rules' count (synthetic
// tables) or edges that do not settle leave every first_rank at kRankCap:
// no pair is merged at once.
void build_first_round(const std::vector<MergeRule>& merges, const TokenizerModel* spelled, MergeTable& table) {
    // All ids are below limit: at most twice the highest one.
    uint32_t bits = kSmallIds - 1;
    for (const MergeRule& r : merges) bits |= r.left | r.right | r.merged;
    const uint64_t limit = uint64_t(bits) + 1;
    if (limit > 16 * (merges.size() + kSmallIds)) return;
    std::vector<uint32_t> first_use(limit, kNone);
    std::vector<uint64_t> made(spelled ? (limit + 63) / 64 : 0, 0);
    for (uint32_t rank = uint32_t(merges.size()); rank-- > 0;) {
        const MergeRule& r = merges[rank];
        first_use[r.left] = first_use[r.right] = rank;
        if (spelled) made[r.merged >> 6] |= uint64_t(1) << (r.merged & 63);
    }
    SpelledEdges by_spelling;
    if (spelled && edges_by_spelling(*spelled, first_use, made, by_spelling)) {
        lower_bounds(merges, by_spelling, table.small.data());
    } else {
        const RuleEdges by_rules = edges_by_rules(merges, first_use);
        if (by_rules.edge.empty()) return;
        lower_bounds(merges, by_rules, table.small.data());
    }
    for (size_t i = 0; i < size_t(kSmallIds) * kSmallIds; ++i) {
        SmallPair& p = table.small[i];
        if (p.rank < kRankCap && p.rank < first_use[p.merged]) p.first_rank = uint16_t(p.rank);
        table.first_round |= p.first_rank != kRankCap;
    }
}

// The direct part of the table, its rules and their first round's bounds.
void build_direct_part(const std::vector<MergeRule>& merges, const TokenizerModel* spelled, MergeTable& table) {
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
    build_first_round(merges, spelled, table);
}

}  // namespace

// Insertion takes the first empty slot, so a lookup finds a repeated pair at
// its first rank; the keys passed on the way tell whether any pair repeats,
// which spares the loader a pass of its own.  side_bits: see MergeTable.
bool build_merge_table(const std::vector<MergeRule>& merges, bool side_bits, MergeTable& table,
                       const TokenizerModel* spelled) {
    size_t n = 16;
    while (n < 3 * merges.size()) n <<= 1;
    table.mask = n - 1;
    table.slots.assign(n, MergeSlot{0, 0, 0});
    constexpr uint32_t kAhead = 16;  // prefetch distance of the random slot writes
    bool repeated = false, direct = false;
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
        direct |= (r.left | r.right) < kSmallIds;
    }
    table.first_round = false;
    // The direct part answers as the slots do.  Without a rule to hold (the
    // ids below kSmallIds of byte-fallback vocabularies are control and byte
    // tokens) it is left out: a megabyte that every load would write.
    if (direct) {
        build_direct_part(merges, spelled, table);
    } else {
        table.small.clear();
        table.small_limit = 0;
    }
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
