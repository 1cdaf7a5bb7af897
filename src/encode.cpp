#include "encode.h"

#include <cstring>
#include <memory>
#include <utility>

#include "cjk/cjk.h"
#include "kept_buffers.h"
#include "normalizer.h"
#include "piece_cache.h"
#include "pipeline/pipeline.h"
#include "pretok/pretok.h"
#include "pretokenizer.h"
#include "unicode/unicode.h"

namespace vantrel {

namespace {

// U+2581 in UTF-8.  Its lead byte never occurs inside another character, so
// a byte search finds exactly the metaspace characters.
constexpr std::string_view kMetaspaceChar = "\xE2\x96\x81";

// Whether a U+2581 starts at text[p].
bool metaspace_at(std::string_view text, size_t p) {
    return text.size() - p >= kMetaspaceChar.size() && std::memcmp(text.data() + p, kMetaspaceChar.data(), kMetaspaceChar.size()) == 0;
}

// End of the metaspace piece that starts at `start` (see MetaspaceCut).
// The next U+2581 is found by its lead byte: a search for the three bytes
// would compare them out of line at every candidate.
size_t metaspace_piece_end(MetaspaceCut cut, std::string_view text, size_t start) {
    if (cut == MetaspaceCut::whole) return text.size();
    size_t p = start;
    while (p < text.size() && metaspace_at(text, p)) {
        p += kMetaspaceChar.size();
        if (cut == MetaspaceCut::every) break;
    }
    for (;; ++p) {
        const void* lead = p < text.size() ? std::memchr(text.data() + p, kMetaspaceChar[0], text.size() - p) : nullptr;
        if (!lead) return text.size();
        p = size_t(static_cast<const char*>(lead) - text.data());
        if (metaspace_at(text, p)) return p;
    }
}

// Pieces go from the splitter to the encoder in runs of at most this many,
// so that a run's table slots can be requested well before they are read.
constexpr size_t kRun = 64;

// Cuts byte-level text with the splitter the model selected and hands the
// non-empty pieces to `emit` in runs of at most kRun, as a count and a
// function from k < count to piece k's span.  The fast splitters' pieces
// are spans between consecutive bounds, read where the splitter wrote them.
template <class EmitRun>
void for_each_piece_run(const TokenizerModel& model, std::string_view text, EmitRun&& emit) {
    if (!model.split_regexes.empty()) {
        ByteSpan run[kRun];
        const auto span_at = [&](size_t k) { return run[k]; };
        std::vector<ByteSpan> spans, scratch;
        MatchScratch match;
        regex_split(model.split_regexes, text, match, spans, scratch);
        size_t k = 0;
        for (const ByteSpan& s : spans) {
            if (s.end <= s.start) continue;
            run[k++] = s;
            if (k == kRun) emit(std::exchange(k, 0), span_at);
        }
        if (k > 0) emit(k, span_at);
        return;
    }
    size_t bounds[kRun + 1] = {0};  // piece k is [bounds[k], bounds[k + 1])
    const auto span_at = [&](size_t k) { return ByteSpan{bounds[k], bounds[k + 1]}; };
    while (bounds[0] < text.size()) {
        const size_t n = model.cjk_split ? next_cjk_piece_ends(text, bounds[0], bounds + 1, kRun)
                                         : next_piece_ends(model.fast_split, text, bounds[0], bounds + 1, kRun);
        emit(n, span_at);
        bounds[0] = bounds[n];
    }
}

// The same pieces one at a time, as (start, end).
template <class Emit>
void for_each_piece(const TokenizerModel& model, std::string_view text, Emit&& emit) {
    for_each_piece_run(model, text, [&](size_t n, const auto& span_at) {
        for (size_t k = 0; k < n; ++k) emit(span_at(k).start, span_at(k).end);
    });
}

// Cuts metaspace text as metaspace_piece_end does and hands the pieces to
// `emit` in runs of at most kRun, as for_each_piece_run does.
template <class EmitRun>
void for_each_metaspace_run(MetaspaceCut cut, std::string_view text, EmitRun&& emit) {
    ByteSpan run[kRun];
    const auto span_at = [&](size_t k) { return run[k]; };
    size_t k = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = metaspace_piece_end(cut, text, start);
        run[k++] = {start, end};
        if (k == kRun) emit(std::exchange(k, 0), span_at);
        start = end;
    }
    if (k > 0) emit(k, span_at);
}

// The metaspace spelling of a text, in a buffer this thread keeps for the
// next call instead of a string of each call's own (given back past the
// kept size, as every such buffer).  Taken for the call: a call the encoding
// makes on this thread (none does now) would find it empty, not clobber it.
class MetaspaceText {
public:
    MetaspaceText() { text.swap(kept()); }
    ~MetaspaceText() {
        give_back_large(text);
        text.swap(kept());
    }
    MetaspaceText(const MetaspaceText&) = delete;
    MetaspaceText& operator=(const MetaspaceText&) = delete;
    std::string text;

private:
    static std::string& kept() {
        thread_local std::string buffer;
        return buffer;
    }
};

// Character tokens of byte-fallback vocabularies are present when the id,
// read as signed, is not negative.
bool present(uint32_t id) { return int32_t(id) >= 0; }

// The token that the len-byte character at p[i] may start as in this piece
// (see CharMergeTable), or kNone.
uint32_t premerged_char(const CharMergeTable& table, const unsigned char* p, size_t size, size_t i,
                        size_t len) {
    const uint32_t key = char_key(p + i, len);
    const CharMergeSlot* slots = table.slots.data();
    for (uint64_t h = char_key_hash(key) & table.mask;; h = (h + 1) & table.mask) {
        const CharMergeSlot& s = slots[h];
        if (s.key == 0) return kNone;
        if (s.key != key) continue;
        if (i > 0) {
            const unsigned char b = p[i - 1];
            const bool good = b < 0x80 ? (s.before >> 1) & 1 : b < 0xC0 && (s.after >> (b - 0x80)) & 1;
            if (!good) return kNone;
        }
        if (i + len < size) {
            const unsigned char b = p[i + len];
            const bool good = b < 0x80 ? s.before & 1 : b >= 0xC2 && (s.before >> (b - 0xC0)) & 1;
            if (!good) return kNone;
        }
        return s.id;
    }
}

// How many pieces ahead of the one being probed are hashed and their slots
// requested: on text seen once most slots are not in cache, and one
// piece's work is too short to cover the wait.  Not a whole run: more
// requests at once than the core has line buffers stall it.
constexpr size_t kAhead = 8;

// Asks for a piece's whole-table slot and its filter word.  Always inlined, as the prefetches
// below: a call to a function that only prefetches has no effect the
// compiler must keep, and GCC drops it altogether.
[[gnu::always_inline]] inline void prefetch_slot(const WholeProbe& whole, const HashedPiece& piece) {
    __builtin_prefetch(whole.home(piece.hash));
    __builtin_prefetch(whole.filter_word(piece.hash));
}

// Asks for the piece-cache set of a piece that must be merged, if it may
// have one, else for the cache's first lines, so that no branch follows the
// outcome.  Only then: most pieces are whole tokens, and requests for their
// sets would take the line buffers that the slots need.
[[gnu::always_inline]] inline void prefetch_cached(const HashedPiece& piece, bool merge, CachedPiece* sets) {
    const bool wanted = merge && cacheable(piece.bytes.size());
    const CachedPiece* set = sets + ((cache_set(sets, piece.hash) - sets) & -uint64_t(wanted));
    __builtin_prefetch(set);
    __builtin_prefetch(set + 1);
}

// Appends the ids of `piece` as `merge` (which appends them) would.  Only
// the auto merger is cached: a caller that forces a merger must get it run.
template <class Merge>
void merge_cached(const TokenizerModel& model, MergeScratch& scratch, const HashedPiece& piece,
                  PieceCache* cache, MergeMode mode, Merge&& merge) {
    const size_t n = piece.bytes.size();
    if (mode != MergeMode::auto_ || !(cacheable(n) || cacheable_long(n))) {
        merge();
        return;
    }
    const uint64_t serial = model.serial.value();
    std::vector<uint32_t>& out = scratch.output;
    const size_t before = out.size();
    const auto find_merge_keep = [&](auto* entry) {
        if (append_from(entry, serial, piece.bytes, out)) return;
        merge();
        keep_in(entry, serial, piece.bytes, out.data() + before, out.size() - before);
    };
    if (cacheable(n))
        find_merge_keep(cache_set(cache->sets, piece.hash));
    else
        find_merge_keep(long_entry(cache, piece.hash));
}

// How a piece that is no whole token is merged: from its bytes
// (encode_piece_merged) or from its characters (merge_fallback_piece).
using MergePiece = void (*)(const TokenizerModel&, MergeScratch&, std::string_view, MergeMode);

// Pieces that are no whole token: a few in a hundred on most text, so they
// stay out of line and the loop around the common case keeps its registers.
// `slot` is the piece's whole-table id: kNone, or the several tokens it
// encodes to (byte-fallback tables have no such keys, so there it is kNone).
// A forced merger merges those too: the tests hold it, not the table,
// against the auto merger.
template <MergePiece Merge>
[[gnu::noinline]] void merge_hashed_piece(const TokenizerModel& model, MergeScratch& scratch,
                                          const HashedPiece& piece, uint32_t slot, PieceCache* cache,
                                          MergeMode mode) {
    if (slot != kNone && mode == MergeMode::auto_) {
        const std::vector<uint32_t>& several = model.whole_ids.several;
        // Without keys of several tokens, an id this high is a token's own.
        if (several.empty()) {
            scratch.output.push_back(slot);
        } else {
            const uint32_t* ids = several.data() + (slot - kSeveral);
            scratch.output.insert(scratch.output.end(), ids + 1, ids + 1 + ids[0]);
        }
        return;
    }
    merge_cached(model, scratch, piece, cache, mode, [&] { Merge(model, scratch, piece.bytes, mode); });
}

using MergeHashed = void (*)(const TokenizerModel&, MergeScratch&, const HashedPiece&, uint32_t, PieceCache*,
                             MergeMode);

// The ids of pieces, appended in order, a run at a time and in
// phases, so that no branch follows a piece's outcome, which text makes
// random: each piece is hashed and its slots requested, probed kAhead
// pieces later and its outcome recorded (its id, or kNone when it must be
// merged), and once a run is probed its whole tokens go out in stretches
// between the pieces that are merged.  The last kAhead pieces of a run wait
// for the next, so that the first pieces of a run are covered too.
// One-byte pieces are probed like any other: the table holds the byte
// tokens, and a byte without one (dropped, or unk) is left to the merge path.
// Pieces that are no whole token go to Merge.
template <MergeHashed Merge>
class PieceRuns {
public:
    PieceRuns(const TokenizerModel& model, MergeScratch& scratch, PieceCache* cache, MergeMode mode)
        : model_(model), scratch_(scratch), cache_(cache), mode_(mode) {}

    // Inlined where the pieces are cut: with three such places GCC left it
    // out of line, where the table's fields are reloaded for every piece.
    // What the loop reads and counts is held in locals: members and the
    // table's fields would be loaded and stored again around every store
    // and call in the loop, which might have changed them.
    template <class SpanAt>
    [[gnu::always_inline]] void add(std::string_view text, size_t n, const SpanAt& span_at) {
        const WholeProbe whole(model_.whole_ids);
        CachedPiece* const sets = cache_->sets;
        const size_t held = held_;
        size_t merges = merges_;
        for (size_t k = 0; k < n; ++k) {
            const size_t j = held + k;
            const ByteSpan s = span_at(k);
            hash_piece_in(text, s.start, s.end, pieces_[j]);
            prefetch_slot(whole, pieces_[j]);
            if (j >= kAhead) probe(whole, sets, j - kAhead, merges);
        }
        merges_ = merges;
        held_ = held + n;
        if (held_ <= kAhead) return;
        const size_t ready = held_ - kAhead;
        emit(ready);
        std::copy(pieces_ + ready, pieces_ + held_, pieces_);
        held_ = kAhead;
    }

    void finish() {
        const WholeProbe whole(model_.whole_ids);
        for (size_t k = 0; k < held_; ++k) probe(whole, cache_->sets, k, merges_);
        emit(held_);
        held_ = 0;
    }

private:
    // Pieces of several tokens in the table are recorded with the pieces that
    // merge, and only the latter request their piece-cache entry.
    [[gnu::always_inline]] void probe(const WholeProbe& whole, CachedPiece* sets, size_t k, size_t& merges) {
        const uint32_t id = whole(model_, pieces_[k]);
        ids_[k] = id;
        prefetch_cached(pieces_[k], id == kNone, sets);
        merged_[merges] = uint32_t(k);
        merges += id >= kSeveral;
    }

    // The ids of the first n pieces, all probed.
    void emit(size_t n) {
        std::vector<uint32_t>& out = scratch_.output;
        size_t from = 0;
        for (size_t j = 0; j < merges_; ++j) {
            const size_t k = merged_[j];
            for (; from < k; ++from) out.push_back(ids_[from]);
            Merge(model_, scratch_, pieces_[k], ids_[k], cache_, mode_);
            from = k + 1;
        }
        for (; from < n; ++from) out.push_back(ids_[from]);
        merges_ = 0;
    }

    const TokenizerModel& model_;
    MergeScratch& scratch_;
    PieceCache* cache_;
    MergeMode mode_;
    HashedPiece pieces_[kRun + kAhead];
    uint32_t ids_[kRun + kAhead];
    // The pieces probed to kNone or several, in order; not bytes, whose
    // stores the compiler must assume change any field the loop reads.
    uint32_t merged_[kRun + kAhead];
    size_t merges_ = 0;
    size_t held_ = 0;  // hashed; all but the last kAhead probed
};

// The ids of the pieces that `for_each_run` cuts from `text`, through PieceRuns.
template <MergeHashed Merge, class ForEachRun>
void encode_piece_runs(const TokenizerModel& model, std::string_view text, MergeScratch& scratch,
                       PieceCache* cache, MergeMode mode, ForEachRun&& for_each_run) {
    // Prose has about a token per four bytes: one allocation serves most
    // texts where growing from empty would copy the ids a dozen times.
    scratch.output.reserve(text.size() / 4 + 16);
    PieceRuns<Merge> runs(model, scratch, cache, mode);
    for_each_run(text, [&](size_t n, const auto& span_at) { runs.add(text, n, span_at); });
    runs.finish();
}

// A byte-fallback piece cut by a regex or not at all: of its key only the
// hash, which picks its piece-cache entry, is made.
void encode_cached_fallback_piece(const TokenizerModel& model, MergeScratch& scratch, std::string_view piece,
                                  PieceCache* cache, MergeMode mode) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    HashedPiece hashed{piece};
    hashed.hash = whole_hash(p, piece.size(), head_word(p, piece.size()));
    merge_cached(model, scratch, hashed, cache, mode, [&] { merge_fallback_piece(model, scratch, piece, mode); });
}

// The symbols a byte-level piece is merged from, written to out (room for
// one a byte), and their count: each byte's id, except that a byte without
// one is dropped and with fuse_unk a run of unk bytes is one symbol, and
// that with whole_chars a character the character table lets start as one
// token does.
size_t byte_symbols(const TokenizerModel& model, std::string_view piece, bool whole_chars, uint32_t* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const size_t size = piece.size();
    size_t n = 0;
    for (size_t i = 0; i < size;) {
        if (p[i] >= 0xC0 && whole_chars) {
            const size_t len = unicode::utf8_len(p[i]);
            const uint32_t id = len <= size - i ? premerged_char(model.char_merges, p, size, i, len) : kNone;
            if (id != kNone) {
                out[n++] = id;
                i += len;
                continue;
            }
        }
        const int32_t id = model.byte_ids[p[i]];
        out[n] = uint32_t(id);
        n += id >= 0 && !(model.fuse_unk && i > 0 && model.is_unk_byte(p[i]) && model.is_unk_byte(p[i - 1]));
        ++i;
    }
    return n;
}

}  // namespace

void encode_piece_merged(const TokenizerModel& model, MergeScratch& scratch, std::string_view piece,
                         MergeMode mode) {
    // Forced mergers start from the bytes, so that they stay the plain
    // algorithms that the tests hold the auto merger against.
    const bool whole_chars = mode == MergeMode::auto_ && !model.char_merges.slots.empty();
    if (mode == MergeMode::auto_ && piece.size() <= kSmallPiece) {
        // What merge_symbols would do with these symbols, without taking
        // them through scratch.symbols.
        uint32_t sym[kSmallPiece];
        merge_small_piece(model.merge_table, sym, byte_symbols(model, piece, whole_chars, sym), scratch.output);
        return;
    }
    std::vector<uint32_t>& symbols = scratch.symbols;
    symbols.resize(piece.size());
    symbols.resize(byte_symbols(model, piece, whole_chars, symbols.data()));
    merge_symbols(model, scratch, mode);
}

std::vector<SeveralTokens> blank_runs_of_several(const TokenizerModel& model) {
    std::vector<SeveralTokens> out;
    if (model.n_vocab > kSeveral) return out;
    MergeScratch scratch;
    for (std::string& key : blank_run_keys()) {
        // With ignore_merges a token is its own encoding, whatever merging gives.
        if (model.has_piece_ids && lookup_piece(model, key) != kNone) continue;
        scratch.output.clear();
        encode_piece_merged(model, scratch, key, MergeMode::auto_);
        if (scratch.output.size() >= 2) out.push_back({std::move(key), scratch.output});
    }
    return out;
}

void encode_fallback_piece(const TokenizerModel& model, MergeScratch& scratch,
                           std::string_view piece, MergeMode mode) {
    encode_cached_fallback_piece(model, scratch, piece, piece_cache(), mode);
}

void merge_fallback_piece(const TokenizerModel& model, MergeScratch& scratch, std::string_view piece,
                          MergeMode mode) {
    std::vector<uint32_t>& symbols = scratch.symbols;
    // A character yields at most one symbol per byte.
    symbols.resize(piece.size());
    uint32_t* out = symbols.data();
    size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const auto* end = p + piece.size();
    // The reference holds back the unk of a character it cannot spell
    // until the next character with a token of its own (or the piece's
    // end): byte tokens of characters in between come before it, and with
    // fuse_unk the held unk absorbs the next one.
    uint32_t held_unk = kNone;
    while (p < end) {
        size_t len = unicode::utf8_len(*p);
        // Text is valid UTF-8; a cut-off last character only falls back to
        // its bytes instead of reading past the piece.
        const bool whole = len <= size_t(end - p);
        if (!whole) len = size_t(end - p);
        size_t decoded = len;
        const uint32_t cp = whole ? unicode::decode_utf8(p, decoded) : kNone;
        const uint32_t id = cp < 128 ? model.ascii_ids[cp] : whole ? lookup_char(model, cp) : kNone;
        if (present(id)) {
            if (held_unk != kNone) out[n++] = std::exchange(held_unk, kNone);
            out[n++] = id;
        } else {
            // All of the character's byte tokens, or none of them: a partial
            // spelling would decode to broken UTF-8.
            bool all = true;
            for (size_t k = 0; k < len; ++k) all &= model.byte_ids[p[k]] >= 0;
            if (all) {
                for (size_t k = 0; k < len; ++k) out[n++] = uint32_t(model.byte_ids[p[k]]);
            } else if (model.unk_id != kNone) {
                if (held_unk != kNone && !model.fuse_unk) out[n++] = held_unk;
                held_unk = model.unk_id;
            }
        }
        p += len;
    }
    if (held_unk != kNone) out[n++] = held_unk;
    symbols.resize(n);
    merge_symbols_in_parts(model, scratch, mode);
}

std::vector<uint32_t> encode_ordinary_ids(const TokenizerModel& model, std::string_view text,
                                          MergeMode mode, bool with_prefix) {
    if (model.pipeline) {
        MergeScratch scratch;
        pipeline_encode(model, text, with_prefix, mode, scratch);
        return std::move(scratch.output);
    }
    std::string normalized;
    return encode_normalized_ids(model, normalize_text(model.normal_form, text, normalized), mode, with_prefix);
}

std::string normalized_text(const TokenizerModel& model, std::string_view text) {
    if (model.pipeline) return pipeline_normalize(*model.pipeline, text);
    std::string storage;
    return std::string(normalize_text(model.normal_form, text, storage));
}

bool normalized_text_aligned(const TokenizerModel& model, std::string_view text, std::string& out,
                             std::vector<Origin>& origins) {
    if (model.pipeline) {
        out = pipeline_normalize_aligned(*model.pipeline, text, origins);
        return true;
    }
    std::vector<uint32_t> sources;
    if (!normalize_text_sources(model.normal_form, text, out, sources)) return false;
    std::vector<Origin> own;
    own_origins(text, own);
    realign(out, sources, own, origins);
    return true;
}

namespace {

constexpr size_t kMetaspaceBytes = 3;  // U+2581

// The origins of `out`, which apply_metaspace made from `text` whose bytes
// have `in`: the U+2581 for a space has the space's, one put in front the
// first character's.
void metaspace_origins(std::string_view text, const std::vector<Origin>& in, std::string_view out,
                       std::vector<Origin>& origins) {
    origins.clear();
    size_t spaces = 0;
    for (const char c : text) spaces += c == ' ';
    if (!text.empty() && out.size() > text.size() + 2 * spaces) origins.insert(origins.end(), kMetaspaceBytes, in[0]);
    for (size_t k = 0; k < text.size(); ++k) origins.insert(origins.end(), text[k] == ' ' ? kMetaspaceBytes : 1, in[k]);
}

// The byte length in the text it was encoded from of a token whose decoded
// bytes are `bytes`: a byte-fallback vocabulary spells each space of its
// tokens as U+2581, which the metaspace rewrite put where the text had one.
size_t spelled_length(const TokenizerModel& model, std::string_view bytes) {
    size_t n = bytes.size();
    if (model.metaspace != MetaspaceMode::none)
        for (const char c : bytes) n += c == ' ' ? kMetaspaceBytes - 1 : 0;
    return n;
}

// Spans in `text` of the ids a fast path gave for it, whose tokens tile it
// but for the bytes that have no token (dropped) and the unk id (one such
// byte, or a run of them when fused); false where the tiling breaks.
bool tile(const TokenizerModel& model, std::string_view text, const std::vector<uint32_t>& ids,
          std::vector<ByteSpan>& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t at = 0;
    const auto skip_dropped = [&] {
        while (model.byte_level && at < text.size() && model.byte_ids[p[at]] < 0) ++at;
    };
    for (const uint32_t id : ids) {
        skip_dropped();
        const size_t start = at;
        if (id == model.unk_id) {
            if (!model.byte_level || at >= text.size()) return false;
            for (++at; model.fuse_unk && at < text.size() && model.is_unk_byte(p[at]);) ++at;
        } else {
            const DecodeSpan d = model.decode_spans[id];
            const std::string_view bytes(reinterpret_cast<const char*>(model.decode_bytes.data()) + d.offset, d.length);
            for (size_t n = spelled_length(model, bytes); n > 0; --n) {
                if (at >= text.size()) return false;
                ++at;
                if (n > 1) skip_dropped();
            }
        }
        out.push_back({start, at});
    }
    skip_dropped();
    return at == text.size();
}

}  // namespace

bool encode_offsets(const TokenizerModel& model, std::string_view text, bool with_prefix, bool normalized,
                    std::vector<uint32_t>& ids, std::vector<Origin>& spans, std::string& error) {
    spans.clear();
    if (model.pipeline) {
        MergeScratch scratch;
        pipeline_encode_offsets(model, text, with_prefix, normalized, scratch, spans);
        ids = std::move(scratch.output);
        return true;
    }
    std::string storage;
    std::vector<Origin> origins;
    std::string_view normal = text;
    if (!normalized && normalized_text_aligned(model, text, storage, origins)) normal = storage;
    else own_origins(text, origins);
    ids = encode_normalized_ids(model, normal, MergeMode::auto_, with_prefix);
    // The tokens tile the text the merger saw: after the metaspace rewrite.
    std::string rewritten;
    std::vector<Origin> rewritten_origins;
    if (model.metaspace != MetaspaceMode::none) {
        apply_metaspace(model.metaspace, with_prefix && model.metaspace_prefix, normal, rewritten);
        metaspace_origins(normal, origins, rewritten, rewritten_origins);
        normal = rewritten;
        origins.swap(rewritten_origins);
    }
    std::vector<ByteSpan> tiles;
    if (!tile(model, normal, ids, tiles)) {
        error = "offsets are not available for this model: its tokens do not tile the normalized text "
                "(an unknown character, or a vocabulary that spells text unlike its decoding)";
        return false;
    }
    for (const ByteSpan& t : tiles)
        spans.push_back(t.end > t.start ? Origin{origins[t.start].start, origins[t.end - 1].end}
                                        : Origin{origins[0].start, origins[0].start});
    return true;
}

std::vector<uint32_t> encode_normalized_ids(const TokenizerModel& model, std::string_view t, MergeMode mode,
                                            bool with_prefix) {
    MergeScratch scratch;
    if (model.pipeline) {
        pipeline_encode_normalized(model, t, with_prefix, mode, scratch);
        return std::move(scratch.output);
    }
    // Only the auto merger uses the cache (see merge_cached), but the loop
    // requests its lines whatever the merger, without a test per piece.
    PieceCache* cache = piece_cache();

    if (model.metaspace != MetaspaceMode::none) {
        if (t.empty()) return {};
        MetaspaceText held;
        std::string& m = held.text;
        apply_metaspace(model.metaspace, with_prefix && model.metaspace_prefix, t, m);
        const auto cut = [&](std::string_view text, auto&& emit) {
            for_each_metaspace_run(model.metaspace_cut, text, emit);
        };
        if (model.byte_fallback)
            encode_piece_runs<merge_hashed_piece<merge_fallback_piece>>(model, m, scratch, cache, mode, cut);
        else
            encode_piece_runs<merge_hashed_piece<encode_piece_merged>>(model, m, scratch, cache, mode, cut);
    } else if (model.byte_fallback) {
        if (model.split_regexes.empty()) {
            encode_cached_fallback_piece(model, scratch, t, cache, mode);
        } else {
            std::vector<ByteSpan> spans, work;
            MatchScratch match;
            regex_split(model.split_regexes, t, match, spans, work);
            for (const ByteSpan& s : spans)
                encode_cached_fallback_piece(model, scratch, t.substr(s.start, s.end - s.start), cache, mode);
        }
    } else {
        encode_piece_runs<merge_hashed_piece<encode_piece_merged>>(
            model, t, scratch, cache, mode,
            [&](std::string_view text, auto&& emit) { for_each_piece_run(model, text, emit); });
    }
    return std::move(scratch.output);
}

std::optional<std::string> offsets_refusal(const TokenizerModel& model, std::string_view text) {
    if (model.pipeline)
        return "encode_with_offsets is not available for this model: its pipeline runs on the general path, "
               "whose stages rewrite the text";
    if (!model.byte_level)
        return "encode_with_offsets is only available for ByteLevel models (byte_fallback/"
               "SentencePiece transform the text, so offsets wouldn't map to the original)";
    if (model.normal_form != NormalForm::none) {
        std::string storage;
        if (normalize_text(model.normal_form, text, storage) != text)
            return "encode_with_offsets: input is not already normalized and this model applies a "
                   "Unicode normalizer; byte offsets into the original text are undefined "
                   "(normalize the text first)";
    }
    if (!model.merges_ordered)
        return "encode_with_offsets: this model's merge table is non-monotonic and requires the "
               "canonical merger, which the offset path does not implement; offsets would not "
               "match encode() (encode/decode are unaffected)";
    return std::nullopt;
}

namespace {

struct SpannedSymbol {
    uint32_t id;
    uint32_t rank;    // of the pair with the next symbol
    uint32_t merged;  // of that pair
    uint64_t start, end;
};

// Scan-and-merge over symbols that carry their byte spans: every pass merges
// all occurrences of the lowest rank, leftmost first, in place.
void encode_piece_with_offsets(const TokenizerModel& model, std::vector<SpannedSymbol>& sym,
                               std::string_view text, size_t s, size_t e, std::vector<uint32_t>& ids,
                               std::vector<std::pair<uint64_t, uint64_t>>& spans) {
    const uint32_t id = lookup_whole(model, text.substr(s, e - s));
    if (id != kNone) {
        ids.push_back(id);
        spans.emplace_back(s, e);
        return;
    }
    sym.clear();
    for (size_t k = s; k < e; ++k) {
        const uint8_t b = uint8_t(text[k]);
        const int32_t id = model.byte_ids[b];
        if (model.fuse_unk && k > s && model.is_unk_byte(b) && model.is_unk_byte(uint8_t(text[k - 1])))
            sym.back().end = k + 1;
        else if (id >= 0)
            sym.push_back({uint32_t(id), kNone, 0, k, k + 1});
    }
    size_t n = sym.size();
    while (n >= 2) {
        uint32_t m = kNone;
        for (size_t i = 0; i + 1 < n; ++i) {
            const PairHit hit = lookup_pair(model.merge_table, sym[i].id, sym[i + 1].id);
            sym[i].rank = hit.rank;
            sym[i].merged = hit.merged;
            if (hit.rank < m) m = hit.rank;
        }
        if (m == kNone) break;
        size_t k = 0;
        for (size_t j = 0; j < n; ++k) {
            if (j + 1 < n && sym[j].rank == m) {
                sym[k] = {sym[j].merged, kNone, 0, sym[j].start, sym[j + 1].end};
                j += 2;
            } else {
                sym[k] = sym[j];
                j += 1;
            }
        }
        n = k;
    }
    for (size_t i = 0; i < n; ++i) {
        ids.push_back(sym[i].id);
        spans.emplace_back(sym[i].start, sym[i].end);
    }
}

}  // namespace

void encode_with_offsets(const TokenizerModel& model, std::string_view text,
                         std::vector<uint32_t>& ids,
                         std::vector<std::pair<uint64_t, uint64_t>>& spans) {
    ids.clear();
    spans.clear();
    std::vector<SpannedSymbol> symbols;
    for_each_piece(model, text, [&](size_t start, size_t end) {
        encode_piece_with_offsets(model, symbols, text, start, end, ids, spans);
    });
}

}  // namespace vantrel
