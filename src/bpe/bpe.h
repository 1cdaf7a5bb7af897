// BPE merging of one piece: initial symbols in, final ids appended out.
//
// Lower rank first, equal ranks leftmost first.  Scan-and-merge and the
// streaming merger need a monotonic table (merges_ordered); the canonical
// merger (array variant up to 256 symbols, queue variant above; the heap
// variant is the plain one, which the tests hold the others against)
// serves any.
// On other tables merge_symbols runs scan passes up to the first point
// where they would leave the canonical order, and the canonical merger
// finishes.  Short pieces, on any table, go to the canonical merger in
// fixed arrays (canonical_merge_small), which costs less than the passes.
#pragma once

#include <cstdint>
#include <vector>

#include "../model.h"

namespace vantrel {

enum class MergeMode : uint8_t { auto_ = 0, stream = 1, scan = 2 };

// Pending pairs of the queue variant, kept by rank: each rank that has
// pairs pending is once in `order` (a min-heap) and has a slot in `slots`
// (open addressing by rank, a power of two, at most half full) with the
// positions of its pairs in the order they were pushed.  A rank taken keeps
// its slot, not pending, its buffer swapped with `taken`'s.
struct RankSlot {
    uint32_t rank = kNone;  // kNone: a free slot
    bool pending = false;
    std::vector<uint32_t> positions;
};
struct RankQueue {
    std::vector<RankSlot> slots;
    std::vector<uint32_t> order;
    std::vector<uint32_t> taken;  // the positions of the rank being merged
    size_t used = 0;
};

// A symbol of the heap and queue variants: its neighbours' positions (n for
// none) and the rank of the pair it starts (kNone: none, or merged away).
struct SymbolNode {
    uint32_t sym, prev, next, rank;
};

struct StreamItem {
    uint32_t token;
    uint32_t candidate;
};

// Reusable buffers of one encode call; never shared between threads.  The
// caller fills `symbols` per piece; `output` accumulates across pieces.
struct MergeScratch {
    std::vector<uint32_t> output;
    std::vector<uint32_t> symbols;
    // canonical heap and queue variants
    std::vector<SymbolNode> nodes;
    std::vector<uint64_t> heap;  // (rank << 32) | position: one compare orders both
    RankQueue queue;
    // scan-and-merge and the canonical array variant
    std::vector<uint32_t> ranks, merged;
    // a part of `symbols` too long for the fixed arrays (merge_symbol_part)
    std::vector<uint32_t> part;
    // streaming merger
    std::vector<uint32_t> pending;
    std::vector<StreamItem> work;
};

// The auto merger takes pieces of at most this many symbols to the
// canonical merger in fixed arrays (any table).
inline constexpr size_t kSmallPiece = 64;

// Pieces longer than this many symbols leave plain scan-and-merge / the
// array variant for bounded scan passes / the queue variant.
inline constexpr size_t kLongPiece = 256;

// A long piece starts with scan-and-merge passes, which are fastest when
// few ranks apply (runs of one character: each pass halves them), and hands
// what is left to the queue variant after a pass that merged fewer than one
// symbol in this many of those it walked: a piece of many ranks (digits,
// hex, letters without spaces) after its first pass.
inline constexpr size_t kScanShrink = 8;

// Merges scratch.symbols and appends the ids to scratch.output.
void merge_symbols(const TokenizerModel& model, MergeScratch& scratch, MergeMode mode);

// Where no merge can cross (vocabularies of characters).  sides[id] has
// kEndsLeft set when some rule's left part may end with the symbol id, and
// kStartsRight when some rule's right part may start with it: a left part
// ends with the symbol that ends its own right part, a right part starts
// with the one that starts its own left part, so both sets are closed
// downwards over every rule that makes a token.  Two adjacent symbols of
// which the first lacks kEndsLeft or the second lacks kStartsRight are
// never joined: the first merge across them would join a left part ending
// with the first to a right part starting with the second.  Ids from
// sides.size() on are in no rule.
inline constexpr uint8_t kEndsLeft = 1, kStartsRight = 2;
void build_merge_sides(const std::vector<MergeRule>& merges, uint64_t n_vocab, std::vector<uint8_t>& sides);

// merge_symbols on the parts of scratch.symbols between the places where
// model.merge_sides says no merge can cross: merging is lowest rank first
// over the whole piece, but merges on either side of such a place never
// meet, so each part merges as if alone.  Forced modes merge the whole.
void merge_symbols_in_parts(const TokenizerModel& model, MergeScratch& scratch, MergeMode mode);

// What merge_symbols does in auto mode with a piece of n <= kSmallPiece
// symbols, for symbols made elsewhere than scratch.symbols: the canonical
// merger over fixed arrays.
void merge_small_piece(const MergeTable& table, const uint32_t* sym, size_t n, std::vector<uint32_t>& output);

// merge_symbols on the part sym[0, n) of a piece, which may lie in
// scratch.symbols (the parts that fit go to the fixed arrays, without a
// copy); its ids are appended to scratch.output.  Inline, as the loops
// that cut pieces into parts had it.
inline void merge_symbol_part(const TokenizerModel& model, MergeScratch& scratch, const uint32_t* sym, size_t n,
                              MergeMode mode) {
    if (n <= kSmallPiece) {
        merge_small_piece(model.merge_table, sym, n, scratch.output);
    } else {
        // The long mergers work in scratch.symbols, which holds the piece:
        // the part goes there and the piece waits in `part`.
        scratch.part.assign(sym, sym + n);
        scratch.symbols.swap(scratch.part);
        merge_symbols(model, scratch, mode);
        scratch.symbols.swap(scratch.part);
    }
}

// The individual algorithms, exposed for differential tests.
void scan_and_merge(const TokenizerModel& model, MergeScratch& scratch);
void stream_merge(const TokenizerModel& model, MergeScratch& scratch);
void canonical_merge_array(const TokenizerModel& model, MergeScratch& scratch);
void canonical_merge_heap(const TokenizerModel& model, MergeScratch& scratch);
void canonical_merge_queue(const TokenizerModel& model, MergeScratch& scratch);
// At most kSmallPiece symbols.
void canonical_merge_small(const TokenizerModel& model, MergeScratch& scratch);

}  // namespace vantrel
