#include "bpe.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

namespace vantrel {

namespace {

// Grows a buffer to at least n elements without ever shrinking it, so that
// after the first long piece the merger writes into memory it already owns.
template <class T>
T* room(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

void append(std::vector<uint32_t>& out, const uint32_t* ids, size_t n) {
    out.insert(out.end(), ids, ids + n);
}

uint32_t pair_rank(const MergeTable& table, uint32_t left, uint32_t right) {
    return lookup_pair(table, left, right).rank;
}

// ranks[i] = rank of (sym[i], sym[i+1]); returns the smallest.
uint32_t rank_pairs(const MergeTable& table, const uint32_t* sym, size_t n, uint32_t* ranks) {
    uint32_t best = kNone;
    for (size_t i = 0; i + 1 < n; ++i) {
        const uint32_t r = pair_rank(table, sym[i], sym[i + 1]);
        ranks[i] = r;
        best = std::min(best, r);
    }
    return best;
}

// Smallest value of a[0..n).  Written as a signed minimum over values with
// the top bit flipped, which vectorises on every x86-64 (an unsigned 32-bit
// minimum instruction needs SSE4.1).
uint32_t min_rank(const uint32_t* a, size_t n) {
    int32_t best = INT32_MAX;
    for (size_t i = 0; i < n; ++i) best = std::min(best, int32_t(a[i] ^ 0x80000000u));
    return uint32_t(best) ^ 0x80000000u;
}

// Each pass applies every non-overlapping occurrence of the lowest rank m,
// left to right.  That is the canonical order as long as no pair formed by
// the pass ranks below m (none can rank m itself: a merged token differs
// from both its parts).  A monotonic table guarantees it; on any other table
// the pass stops at the first such pair, right after the merge that forms
// it, which is a state the canonical order passes through too.
//
// The pass runs in place from the first occurrence on (everything before it
// is untouched): symbol k is written only after the symbols and ranks at
// positions >= k that it depends on have been read.  A pair whose two
// symbols were both untouched and adjacent keeps its rank; only pairs next
// to a merged symbol are looked up again.
//
// When `bounded`, passes also stop after one that merged fewer than one
// symbol in kScanShrink of those it walked, so that they walk at most
// kScanShrink symbols a merge (and one more pass).  The symbols left in
// scratch.symbols are a canonical state either way; returns true when no
// pair is left to merge.
bool scan_passes(const TokenizerModel& model, MergeScratch& scratch, bool bounded) {
    const MergeTable& table = model.merge_table;
    uint32_t* sym = scratch.symbols.data();
    size_t n = scratch.symbols.size();
    uint32_t* ranks = room(scratch.ranks, n);
    uint32_t m = rank_pairs(table, sym, n, ranks);
    const bool unordered = !model.merges_ordered;
    for (bool more = true; m != kNone && more;) {
        const uint32_t merged = model.merges[m].merged;
        size_t j = 0;
        while (ranks[j] != m) ++j;
        const size_t walked = n - j;
        size_t k = j;
        // Ranks before k - 1 stay as they are; every later one is rewritten
        // below and joins the minimum as it is written.
        uint32_t best = k > 1 ? min_rank(ranks, k - 1) : kNone;
        // fresh: the symbol written last (k - 1) was made by this pass, or
        // sits next to one, so the pair it starts must be looked up.
        bool fresh = true;
        while (j < n) {
            uint32_t r;
            bool stop = false;
            if (j + 1 < n && ranks[j] == m) {
                sym[k] = merged;
                r = k > 0 ? pair_rank(table, sym[k - 1], merged) : kNone;
                fresh = true;
                j += 2;
                // The pair with the next symbol is looked up below unless the
                // next merge takes that symbol at once; it exists in between.
                stop = unordered && j + 1 < n && ranks[j] == m &&
                       pair_rank(table, merged, sym[j]) < m;
            } else {
                const uint32_t x = sym[j];
                r = k == 0 ? kNone : fresh ? pair_rank(table, sym[k - 1], x) : ranks[j - 1];
                sym[k] = x;
                fresh = false;
                j += 1;
            }
            if (k > 0) ranks[k - 1] = r;
            best = std::min(best, r);
            ++k;
            if (unordered && (r < m || stop)) {
                std::copy(sym + j, sym + n, sym + k);
                scratch.symbols.resize(k + (n - j));
                return false;
            }
        }
        more = !bounded || (n - k) * kScanShrink >= walked;
        n = k;
        m = best;
    }
    scratch.symbols.resize(n);
    return m == kNone;
}

}  // namespace

void scan_and_merge(const TokenizerModel& model, MergeScratch& scratch) {
    const size_t n0 = scratch.symbols.size();
    const uint32_t* sym = scratch.symbols.data();
    if (n0 == 2) {  // the commonest piece shape after single bytes
        const PairHit hit = lookup_pair(model.merge_table, sym[0], sym[1]);
        if (hit.rank == kNone) {
            append(scratch.output, sym, 2);
        } else {
            scratch.output.push_back(hit.merged);
        }
        return;
    }
    if (n0 >= 2) scan_passes(model, scratch, false);
    append(scratch.output, scratch.symbols.data(), scratch.symbols.size());
}

void canonical_merge_array(const TokenizerModel& model, MergeScratch& scratch) {
    const MergeTable& table = model.merge_table;
    size_t n = scratch.symbols.size();
    uint32_t* sym = scratch.symbols.data();
    // ranks[i], merged[i]: the rule of the pair at i, kept from its lookup so
    // that a merge never reads the rule list (a cache miss of its own).
    uint32_t* ranks = room(scratch.ranks, n);
    uint32_t* merged = room(scratch.merged, n);
    const auto rule_at = [&](size_t i) {
        const PairHit hit = lookup_pair(table, sym[i], sym[i + 1]);
        ranks[i] = hit.rank;
        merged[i] = hit.merged;
    };
    for (size_t i = 0; i + 1 < n; ++i) rule_at(i);
    uint32_t best = n > 1 ? min_rank(ranks, n - 1) : kNone;
    while (best != kNone) {
        size_t at = 0;
        while (ranks[at] != best) ++at;
        sym[at] = merged[at];
        std::copy(sym + at + 2, sym + n, sym + at + 1);
        std::copy(ranks + at + 1, ranks + n - 1, ranks + at);
        std::copy(merged + at + 1, merged + n - 1, merged + at);
        --n;
        if (at > 0) rule_at(at - 1);
        if (at + 1 < n) rule_at(at);
        best = min_rank(ranks, n - 1);
    }
    append(scratch.output, sym, n);
}

namespace {

// Copies the n symbols of `in` to `out` with the pairs of the first round
// merged that merge before anything else takes their symbols (see
// SmallPair), and returns how many are left.  Merging them at once is a
// state the canonical order reaches too, with fewer steps one after
// another: the pairs the merged tokens form are then looked up together.
size_t merge_sure_pairs(const MergeTable& table, const uint32_t* in, size_t n, uint32_t* out) {
    if (!table.first_round) {
        std::copy(in, in + n, out);
        return n;
    }
    // A pair with no symbol after it bounds nothing.
    static constexpr SmallPair kEnd{kNone, 0, kRankCap, kRankCap, kRankCap, 0};
    const SmallPair* small = table.small.data();
    const auto pair_at = [&](size_t i) -> const SmallPair* {
        if (i + 1 >= n) return &kEnd;
        const uint32_t a = in[i], b = in[i + 1];
        return small + ((a | b) < kSmallIds ? (a << 8) | b : kSmallIds * kSmallIds);
    };
    uint16_t before = kRankCap;  // ends_bound of the pair before i
    size_t k = 0, i = 0;
    const SmallPair* p = pair_at(0);
    while (i + 1 < n) {
        const SmallPair* q = pair_at(i + 1);
        const bool sure = p->first_rank < before && p->first_rank < q->starts_bound;
        out[k++] = sure ? p->merged : in[i];
        before = sure ? q->ends_bound : p->ends_bound;
        i += 1 + size_t(sure);
        p = sure ? pair_at(i) : q;
    }
    if (i < n) out[k++] = in[i];
    return k;
}

// The canonical merger over fixed arrays of N entries (n <= N symbols);
// a small N lets the compiler unroll its loops.  The symbols are copied in:
// in arrays of its own the compiler keeps the shifts as loops.
template <size_t N>
void merge_in_arrays(const MergeTable& table, const uint32_t* symbols, size_t n, std::vector<uint32_t>& output) {
    // Pair i joins sym[i] and sym[i + 1]; entry n - 1 is set (rank kNone), so
    // that the shift below may read one past the last pair.
    uint32_t sym[N], rank[N], made[N];
    // Longer pieces (CJK runs, mostly) have too few such pairs to pay for
    // the pass: llama3 man_ja +4.9 % instructions with it, +1.5 % without.
    if constexpr (N <= 16) {
        n = merge_sure_pairs(table, symbols, n, sym);
    } else {
        std::copy(symbols, symbols + n, sym);
    }
    rank[n - 1] = kNone;
    made[n - 1] = 0;
    const auto rule_at = [&](size_t i) {
        const PairHit hit = lookup_pair(table, sym[i], sym[i + 1]);
        rank[i] = hit.rank;
        made[i] = hit.merged;
    };
    for (size_t i = 0; i + 1 < n; ++i) rule_at(i);
    for (;;) {
        uint32_t best = rank[0];
        size_t at = 0;
        for (size_t i = 1; i + 1 < n; ++i)
            if (rank[i] < best) best = rank[i], at = i;
        if (best == kNone) break;
        sym[at] = made[at];
        if constexpr (N > 16) {
            // Pieces of 17 symbols or more (CJK runs, mostly) move their
            // tails as three blocks: fewer instructions than the loop once
            // the tails are this long.
            std::copy(sym + at + 2, sym + n, sym + at + 1);
            std::copy(rank + at + 2, rank + n, rank + at + 1);
            std::copy(made + at + 2, made + n, made + at + 1);
        } else {
            for (size_t i = at + 1; i + 1 < n; ++i) {
                sym[i] = sym[i + 1];
                rank[i] = rank[i + 1];
                made[i] = made[i + 1];
            }
        }
        --n;
        rank[n - 1] = kNone;
        if (at > 0) rule_at(at - 1);
        if (at + 1 < n) rule_at(at);
    }
    append(output, sym, n);
}

}  // namespace

void merge_small_piece(const MergeTable& table, const uint32_t* sym, size_t n, std::vector<uint32_t>& output) {
    if (n < 2) {
        append(output, sym, n);
    } else if (n == 2) {
        const PairHit hit = lookup_pair(table, sym[0], sym[1]);
        if (hit.rank == kNone) {
            append(output, sym, 2);
        } else {
            output.push_back(hit.merged);
        }
    } else if (n <= 16) {
        merge_in_arrays<16>(table, sym, n, output);
    } else {
        merge_in_arrays<kSmallPiece>(table, sym, n, output);
    }
}

void canonical_merge_small(const TokenizerModel& model, MergeScratch& scratch) {
    merge_small_piece(model.merge_table, scratch.symbols.data(), scratch.symbols.size(), scratch.output);
}

void build_merge_sides(const std::vector<MergeRule>& merges, uint64_t n_vocab, std::vector<uint8_t>& sides) {
    sides.assign(n_vocab, 0);
    // The rules that make each id, as lists through `also`.
    std::vector<uint32_t> first(n_vocab, kNone), also(merges.size(), kNone);
    for (uint32_t r = uint32_t(merges.size()); r-- > 0;) {
        if (merges[r].merged >= n_vocab) continue;
        also[r] = std::exchange(first[merges[r].merged], r);
    }
    std::vector<uint32_t> work;
    const auto close = [&](uint8_t bit, uint32_t MergeRule::*seed, uint32_t MergeRule::*inner) {
        const auto mark = [&](uint32_t id) {
            if (id >= n_vocab || (sides[id] & bit)) return;
            sides[id] |= bit;
            work.push_back(id);
        };
        for (const MergeRule& rule : merges) mark(rule.*seed);
        while (!work.empty()) {
            const uint32_t id = work.back();
            work.pop_back();
            for (uint32_t r = first[id]; r != kNone; r = also[r]) mark(merges[r].*inner);
        }
    };
    close(kEndsLeft, &MergeRule::left, &MergeRule::right);
    close(kStartsRight, &MergeRule::right, &MergeRule::left);
}

void merge_symbols_in_parts(const TokenizerModel& model, MergeScratch& scratch, MergeMode mode) {
    const std::vector<uint8_t>& sides = model.merge_sides;
    if (mode != MergeMode::auto_ || sides.empty() || scratch.symbols.size() < 2) {
        merge_symbols(model, scratch, mode);
        return;
    }
    // `sym` stays valid across merge_symbol_part: a long part swaps the vectors,
    // which moves the buffers but never frees or reallocates this one.
    const uint32_t* sym = scratch.symbols.data();
    const size_t n = scratch.symbols.size();
    const auto side = [&](uint32_t id) { return id < sides.size() ? sides[id] : uint8_t(0); };
    size_t start = 0;
    uint8_t here = side(sym[0]);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t next = i + 1 < n ? side(sym[i + 1]) : 0;
        const bool joined = here & (next >> 1) & kEndsLeft;
        here = next;
        if (joined) continue;
        // A part of one symbol (most characters of CJK text) is its token.
        if (i == start) scratch.output.push_back(sym[i]);
        else merge_symbol_part(model, scratch, sym + start, i + 1 - start, mode);
        start = i + 1;
    }
}

namespace {

// The symbols of a piece as a list, for the variants that merge in an order
// of their own, each symbol's links and pair in one entry: a merge far from
// the last one touches a line or two, not one of each array.  An entry of a
// queue that names position i and rank r is current iff node i's rank is
// still r, since a rank names one rule and so one pair, and the pair at i
// only grows.
struct SymbolList {
    const MergeTable& table;
    uint32_t n;
    SymbolNode* node;

    SymbolList(const MergeTable& t, MergeScratch& s)
        : table(t), n(uint32_t(s.symbols.size())), node(room(s.nodes, n)) {
        for (uint32_t i = 0; i < n; ++i) node[i] = {s.symbols[i], i == 0 ? n : i - 1, i + 1, kNone};
    }

    uint32_t rank(uint32_t i) const { return node[i].rank; }

    // Looks up every pair and offers each position whose pair has a rule.
    template <class Offer>
    void link(Offer offer) {
        for (uint32_t i = 0; i + 1 < n; ++i) {
            node[i].rank = pair_rank(table, node[i].sym, node[i + 1].sym);
            if (node[i].rank != kNone) offer(i);
        }
    }

    // Makes the pair at p the token `made` and offers the positions of the
    // two pairs that forms.
    template <class Offer>
    void merge_at(uint32_t p, uint32_t made, Offer offer) {
        SymbolNode& at = node[p];
        SymbolNode& gone = node[at.next];
        at.sym = made;
        gone.rank = kNone;
        at.next = gone.next;
        if (at.next != n) node[at.next].prev = p;
        if (at.prev != n) {
            SymbolNode& before = node[at.prev];
            before.rank = pair_rank(table, before.sym, made);
            if (before.rank != kNone) offer(at.prev);
        }
        at.rank = at.next != n ? pair_rank(table, made, node[at.next].sym) : kNone;
        if (at.rank != kNone) offer(p);
    }

    void append_to(std::vector<uint32_t>& out) const {
        for (uint32_t i = 0; i != n; i = node[i].next) out.push_back(node[i].sym);
    }
};

uint64_t heap_entry(uint32_t rank, uint32_t pos) { return (uint64_t(rank) << 32) | pos; }

RankSlot* rank_slot(RankQueue& queue, uint32_t rank) {
    const size_t mask = queue.slots.size() - 1;
    for (size_t i = (uint64_t(rank) * 0x9E3779B97F4A7C15u) >> 40 & mask;; i = (i + 1) & mask) {
        RankSlot& slot = queue.slots[i];
        if (slot.rank == rank || slot.rank == kNone) return &slot;
    }
}

void clear_rank_queue(RankQueue& queue) {
    queue.slots.clear();
    queue.slots.resize(64);
    queue.order.clear();
    queue.used = 0;
}

// Makes `slot`, the slot of `rank`, pending, and returns it (the table may
// have grown).  Out of line: a piece has few ranks and many pairs.
[[gnu::noinline]] RankSlot* add_rank(RankQueue& queue, RankSlot* slot, uint32_t rank) {
    if (slot->rank == kNone) {
        if (2 * (queue.used + 1) > queue.slots.size()) {
            std::vector<RankSlot> old(queue.slots.size() * 2);
            old.swap(queue.slots);
            for (RankSlot& s : old)
                if (s.rank != kNone) *rank_slot(queue, s.rank) = std::move(s);
            slot = rank_slot(queue, rank);
        }
        slot->rank = rank;
        ++queue.used;
    }
    slot->pending = true;
    queue.order.push_back(rank);
    std::push_heap(queue.order.begin(), queue.order.end(), std::greater<uint32_t>());
    return slot;
}

void push_rank(RankQueue& queue, uint32_t rank, uint32_t pos) {
    RankSlot* slot = rank_slot(queue, rank);
    if (!slot->pending) slot = add_rank(queue, slot, rank);
    slot->positions.push_back(pos);
}

// The lowest rank pending, its positions moved to queue.taken in the order
// they were pushed; kNone when none is left.
uint32_t take_lowest(RankQueue& queue) {
    if (queue.order.empty()) return kNone;
    std::pop_heap(queue.order.begin(), queue.order.end(), std::greater<uint32_t>());
    const uint32_t rank = queue.order.back();
    queue.order.pop_back();
    RankSlot* slot = rank_slot(queue, rank);
    slot->pending = false;
    queue.taken.swap(slot->positions);
    slot->positions.clear();
    return rank;
}

}  // namespace

void canonical_merge_heap(const TokenizerModel& model, MergeScratch& scratch) {
    SymbolList list(model.merge_table, scratch);
    std::vector<uint64_t>& heap = scratch.heap;
    const auto after = std::greater<uint64_t>();
    heap.clear();
    list.link([&](uint32_t pos) { heap.push_back(heap_entry(list.rank(pos), pos)); });
    std::make_heap(heap.begin(), heap.end(), after);
    const auto push = [&](uint32_t pos) {
        heap.push_back(heap_entry(list.rank(pos), pos));
        std::push_heap(heap.begin(), heap.end(), after);
    };
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        const uint64_t e = heap.back();
        heap.pop_back();
        const uint32_t p = uint32_t(e), r = uint32_t(e >> 32);
        if (list.rank(p) == r) list.merge_at(p, model.merges[r].merged, push);
    }
    list.append_to(scratch.output);
}

// A rank is taken with all its pairs, which are all the same pair, and they
// merge leftmost first until one forms a pair of that rank or lower: then
// the order changes and the rest go back to the queue.  On a monotonic table
// that never happens (every pair a merge forms ranks above it), and the
// pairs of one rank overlap only when its two parts are one token: only
// then must they be sorted.  So each rank is taken once, in a queue of the
// few ranks a piece has pending, where a heap of a long piece's pairs
// (8 bytes each) is sifted through memory at every step.
constexpr size_t kQueueAhead = 16;

void canonical_merge_queue(const TokenizerModel& model, MergeScratch& scratch) {
    SymbolList list(model.merge_table, scratch);
    RankQueue& queue = scratch.queue;
    clear_rank_queue(queue);
    uint32_t lowest_pushed = kNone;
    const auto push = [&](uint32_t pos) {
        lowest_pushed = std::min(lowest_pushed, list.rank(pos));
        push_rank(queue, list.rank(pos), pos);
    };
    list.link(push);
    const bool ordered = model.merges_ordered;
    std::vector<uint32_t>& taken = queue.taken;
    for (uint32_t r; (r = take_lowest(queue)) != kNone;) {
        const MergeRule& rule = model.merges[r];
        if ((!ordered || rule.left == rule.right) && !std::is_sorted(taken.begin(), taken.end()))
            std::sort(taken.begin(), taken.end());
        lowest_pushed = kNone;
        for (size_t k = 0; k < taken.size(); ++k) {
            // A rank's positions are known once it is taken, and a long
            // piece spreads them over megabytes of entries: each is asked
            // for well before its turn.
            if (k + kQueueAhead < taken.size()) __builtin_prefetch(list.node + taken[k + kQueueAhead]);
            const uint32_t p = taken[k];
            if (list.rank(p) != r) continue;
            list.merge_at(p, rule.merged, push);
            if (lowest_pushed > r) continue;
            for (size_t rest = k + 1; rest < taken.size(); ++rest)
                if (list.rank(taken[rest]) == r) push_rank(queue, r, taken[rest]);
            break;
        }
    }
    list.append_to(scratch.output);
}

namespace {

// One step of the streaming merger: token t arrives with candidate rule c
// (a rank whose left part is t, or kNone).  Pending entries are the tokens
// still waiting for their right neighbour, each with its lowest rule not yet
// ruled out; a token leaves for the output only when nothing is pending to
// its left, which keeps the output in text order.
void stream_push(const TokenizerModel& model, MergeScratch& scratch, uint32_t t, uint32_t c) {
    const MergeRule* rules = model.merges.data();
    const uint32_t* same_left = model.next_merge_same_left.data();
    const uint32_t* after_result = model.next_merge_after_result.data();
    std::vector<uint32_t>& pending = scratch.pending;
    std::vector<StreamItem>& work = scratch.work;
    work.clear();
    work.push_back({t, c});
    while (!work.empty()) {
        const StreamItem it = work.back();
        work.pop_back();
        if (pending.empty()) {
            if (it.candidate == kNone) {
                scratch.output.push_back(it.token);
            } else {
                pending.push_back(it.candidate);
            }
            continue;
        }
        const uint32_t r = pending.back();
        if (it.candidate < r) {
            pending.push_back(it.candidate);
            continue;
        }
        pending.pop_back();
        const MergeRule rule = rules[r];
        if (it.token == rule.right) {
            work.push_back({rule.merged, after_result[r]});
        } else {
            work.push_back(it);
            work.push_back({rule.left, same_left[r]});
        }
    }
}

}  // namespace

void stream_merge(const TokenizerModel& model, MergeScratch& scratch) {
    const uint32_t* first = model.first_merge_by_left.data();
    const size_t n_first = model.first_merge_by_left.size();
    scratch.pending.clear();
    for (const uint32_t t : scratch.symbols) stream_push(model, scratch, t, t < n_first ? first[t] : kNone);
    // At the end of the piece the rightmost pending token has no neighbour,
    // so none of its remaining rules can apply: it arrives as ruled out.
    // (Walking its remaining same-left rules one by one ends the same way.)
    while (!scratch.pending.empty()) {
        const uint32_t r = scratch.pending.back();
        scratch.pending.pop_back();
        stream_push(model, scratch, model.merges[r].left, kNone);
    }
}

void merge_symbols(const TokenizerModel& model, MergeScratch& scratch, MergeMode mode) {
    const size_t n = scratch.symbols.size();
    if (n < 2) {
        append(scratch.output, scratch.symbols.data(), n);
        return;
    }
    if (mode == MergeMode::auto_ && n <= kSmallPiece) {
        canonical_merge_small(model, scratch);
        return;
    }
    if (!model.merges_ordered) {
        // Scan passes serve this table too: they stop by themselves where it
        // leaves the canonical order (long pieces also where they merge
        // too few), and the canonical merger goes on from there.
        if (scan_passes(model, scratch, n > kLongPiece)) {
            append(scratch.output, scratch.symbols.data(), scratch.symbols.size());
        } else if (scratch.symbols.size() <= kLongPiece) {
            canonical_merge_array(model, scratch);
        } else if (mode == MergeMode::auto_) {
            canonical_merge_queue(model, scratch);
        } else {
            // A forced merger stays the plain one the auto merger is held
            // against.
            canonical_merge_heap(model, scratch);
        }
        return;
    }
    // Long pieces stream only when asked to: the streaming merger walks every
    // rule that shares a left token, which is slow on runs of one character,
    // while bounded scan passes handed on to the queue variant give the same
    // ids on a monotonic table at any length.
    if (!model.byte_fallback && mode == MergeMode::stream) {
        stream_merge(model, scratch);
    } else if (n <= kLongPiece || mode == MergeMode::scan) {
        scan_and_merge(model, scratch);
    } else if (scan_passes(model, scratch, true)) {
        append(scratch.output, scratch.symbols.data(), scratch.symbols.size());
    } else {
        canonical_merge_queue(model, scratch);
    }
}

}  // namespace vantrel
