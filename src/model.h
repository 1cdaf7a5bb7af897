// The loaded tokenizer: one immutable record per Tokenizer object.
//
// Everything the hot paths need is precomputed here as flat arrays so that
// encoding never touches JSON, never hashes a string for a merge and never
// allocates per lookup.  Only the five special-token fields change after
// loading (replaced as a group under the exclusive borrow).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "regex.h"

namespace vantrel {

class AhoCorasick;
struct Pipeline;

// Allocator of the large random-access tables: a block of a megabyte or
// more is asked to be backed by huge pages, so that lookups scattered over
// it do not also miss the address-translation cache on every probe.
template <class T>
struct TableAllocator {
    using value_type = T;
    TableAllocator() = default;
    template <class U>
    TableAllocator(const TableAllocator<U>&) {}
    T* allocate(size_t n);
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const TableAllocator<U>&) const { return true; }
};

void* allocate_table(size_t bytes);

template <class T>
T* TableAllocator<T>::allocate(size_t n) {
    return static_cast<T*>(allocate_table(n * sizeof(T)));
}

template <class T>
using TableVector = std::vector<T, TableAllocator<T>>;

// "None" in every uint32 table.
inline constexpr uint32_t kNone = 0xFFFFFFFFu;

enum class NormalForm : uint8_t { none = 0, nfc = 1, nfd = 2, nfkc = 3, nfkd = 4 };

// How spaces become U+2581: replace = normalizer Replace only; prepend_replace
// = Prepend + Replace; pre_tokenizer = a Metaspace pre-tokenizer stage.
enum class MetaspaceMode : uint8_t { none = 0, replace = 1, prepend_replace = 2, pre_tokenizer = 3 };

// Where metaspace text is cut into pieces.  runs: before every U+2581 that
// follows another character, so a run of U+2581 stays with the word after it
// (exact when no token holds U+2581 after another character); every: before
// each U+2581 (a splitting Metaspace pre-tokenizer); whole: no cut at all.
enum class MetaspaceCut : uint8_t { runs = 0, every = 1, whole = 2 };

enum class FastPatternKind : uint8_t { space_prefix = 0, char_prefix = 1, case_split = 2 };

// Configuration of the hand-written pattern scanner.  All zero when unused.
struct FastSplitConfig {
    FastPatternKind kind = FastPatternKind::space_prefix;
    uint8_t option = 0;      // meaning depends on kind
    uint8_t max_digits = 0;  // longest number run in one piece; 0 = unlimited
};

// Half-open byte range [start, end) of UTF-8 text.
struct ByteSpan {
    size_t start;
    size_t end;
};

// A merge's rank is its index in TokenizerModel::merges.
struct MergeRule {
    uint32_t left;
    uint32_t right;
    uint32_t merged;
};

// key = (left << 32) | right; key 0 marks an empty slot, so the pair (0, 0)
// is stored under kPairZeroKey instead.
struct MergeSlot {
    uint64_t key;
    uint32_t rank;
    uint32_t merged;
};

inline constexpr uint64_t kPairZeroKey = 0xFFFFFFFFFFFFFFFFull;

struct PairHit {
    uint32_t rank;    // kNone when the pair has no merge
    uint32_t merged;
};

// A set of hashes held as one bit each, eight bits a key, small enough to
// stay in cache where the slots it stands before cannot: bit h >> shift is
// set for every key's hash h, so a clear bit proves a key absent, and about
// one absent key in sixteen finds its bit set all the same.  Empty when not
// built.
struct HashFilter {
    std::vector<uint64_t> words;
    uint32_t shift = 0;

    // Room for `keys` keys, none added yet.
    void reset(size_t keys) {
        int bits = 6;
        while ((size_t(1) << bits) < 8 * keys) ++bits;
        words.assign(size_t(1) << (bits - 6), 0);
        shift = uint32_t(64 - bits);
    }
    void add(uint64_t hash) {
        const uint64_t bit = hash >> shift;
        words[bit >> 6] |= uint64_t(1) << (bit & 63);
    }
    bool may_hold(uint64_t hash) const {
        const uint64_t bit = hash >> shift;
        return (words[bit >> 6] >> (bit & 63)) & 1;
    }
    const uint64_t* word_of(uint64_t hash) const { return words.data() + (hash >> shift >> 6); }
    bool empty() const { return words.empty(); }
};

// Ids below this bound (the byte tokens of byte-level vocabularies, which
// every piece starts from) have their pairs in a direct table as well.
inline constexpr uint32_t kSmallIds = 256;

// Bounds of the direct table saturate here: a bound of kRankCap means "this
// rank or above", a first_rank of kRankCap "never merged at once".
inline constexpr uint16_t kRankCap = 0xFFFF;

// The pair (p, q) of two ids below kSmallIds: its rule (rank kNone: none),
// and what tells in a piece's first round that the rule fires whatever
// else the piece merges.  X "may end with p" when X is p or some rule makes
// X from a right part that may end with p; "may start with q" likewise over
// left parts.
//   ends_bound:   lowest rank of a rule (X, q) with X that may end with p
//   starts_bound: lowest rank of a rule (p, Y) with Y that may start with q
//   first_rank:   rank, if below kRankCap and below every rule that has
//                 `merged` as a part; else kRankCap
// In symbols ... x a b c ..., the pair (a, b) of first_rank r merges before
// anything takes a or b when r < ends_bound of (x, a) and r < starts_bound
// of (b, c) (a side with no symbol does not bound): a merge that took a
// first would be a rule (X, a) with X ending on x, one that took b a rule
// (b, Y) with Y starting on c, both of lower rank; and no pair the merged
// token forms ranks below r.  Two such pairs are never adjacent (each
// would have to rank below the other).
struct SmallPair {
    uint32_t rank;
    uint32_t merged;
    uint16_t first_rank;
    uint16_t ends_bound;
    uint16_t starts_bound;
    uint16_t unused;
};

// Open addressing, linear probing, power-of-two size, at most one third full.
// `small` repeats what the slots say for every pair of two ids below
// small_limit (kSmallIds, or 0 when the table has no direct part), indexed
// by (left << 8) | right, and one entry more past them: no rule, bounds 0,
// for a pair outside the direct part.
//
// Most pairs of text have no rule, and on large vocabularies each probe for
// one is a cache miss.  Bit id of `as_left` (`as_right`) says whether some
// rule has id as its left (right) part; a pair failing either has no rule
// and needs no probe.  Ids from side_limit on have no rule; side_limit 0
// means the bits were not built and every pair goes to the filter below.
// They are built for vocabularies of characters only: there pieces start
// from characters, many of which (most CJK ones) are in no rule.  Byte-level
// pieces start from bytes and the tokens merged from them, nearly all of
// which are in rules on both sides, so the bits would be two loads a
// lookup that turn almost nothing away.
//
// Many pairs pass those bits all the same (in Japanese text most of the
// pairs probed have no rule).  `pairs` holds the slot hash of every rule's
// pair: a pair it does not hold has no rule.
struct MergeTable {
    TableVector<MergeSlot> slots;
    uint64_t mask = 0;
    TableVector<SmallPair> small;
    uint32_t small_limit = 0;
    bool first_round = false;  // some pair of `small` has a first_rank below kRankCap
    std::vector<uint64_t> as_left, as_right;
    uint32_t side_limit = 0;
    HashFilter pairs;
};

struct TokenizerModel;

// Fills `table` with `merges` (rank = index); a pair listed twice is found
// at its first rank.  False when some pair is listed twice.  side_bits: see
// MergeTable.  `spelled`, when given, spells every rule's token as the
// decoded bytes of its two parts joined, which can spare the direct part's
// bounds passes over the rules.
bool build_merge_table(const std::vector<MergeRule>& merges, bool side_bits, MergeTable& table,
                       const TokenizerModel* spelled = nullptr);

// Sets `pairs` of a table whose slots hold `merges`.
void build_pair_filter(const std::vector<MergeRule>& merges, MergeTable& table);

struct DecodeSpan {
    uint32_t offset;
    uint32_t length;
};

inline uint64_t pair_key(uint32_t left, uint32_t right) {
    uint64_t key = (uint64_t(left) << 32) | right;
    return key == 0 ? kPairZeroKey : key;
}

// 64-bit finaliser of MurmurHash3.
inline uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Hash of a pair key for the merge table's slots (low bits) and its filter
// (high bits): one multiplication, its high half folded into the low one so
// that the slot depends on both ids.  On every shared model it spreads the
// rules as mix64 did (the same mean and longest probe, the same filter
// fill) at a third of the instructions, on the merger's critical path.
inline uint64_t pair_hash(uint64_t key) {
    const uint64_t h = key * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 32);
}

inline PairHit lookup_pair(const MergeTable& table, uint32_t left, uint32_t right) {
    if ((left | right) < table.small_limit) {
        const SmallPair& s = table.small[(left << 8) | right];
        return {s.rank, s.merged};
    }
    if (table.side_limit != 0) {
        if (left >= table.side_limit || right >= table.side_limit ||
            !((table.as_left[left >> 6] >> (left & 63)) & (table.as_right[right >> 6] >> (right & 63)) & 1))
            return {kNone, 0};
    }
    const uint64_t key = pair_key(left, right);
    const uint64_t hash = pair_hash(key);
    if (!table.pairs.empty() && !table.pairs.may_hold(hash)) return {kNone, 0};
    const MergeSlot* slots = table.slots.data();
    uint64_t i = hash & table.mask;
    for (;;) {
        const MergeSlot& s = slots[i];
        if (s.key == key) return {s.rank, s.merged};
        if (s.key == 0) return {kNone, 0};
        i = (i + 1) & table.mask;
    }
}

// Byte string -> id, keyed by the bytes of decode_bytes (no string copies).
// slots hold ids (kNone = empty); a slot's key is decode_bytes[decode_spans[id]].
struct PieceTable {
    std::vector<uint32_t> slots;
    uint64_t mask = 0;
};

// Code point -> id for byte-fallback vocabularies (characters above U+007F).
// Open addressing; an empty slot has code_point == kNone.
struct CharSlot {
    uint32_t code_point;
    uint32_t id;
};
struct CharTable {
    std::vector<CharSlot> slots;
    uint64_t mask = 0;
};

uint64_t hash_bytes(std::string_view bytes);

// Characters that a byte-level piece may start from as one token instead of
// their bytes.  Merging a character's bytes alone, in rank order, gives one
// token; the piece may skip those merges wherever no rule could reach into
// the character before they are done: no rule that joins one of its partial
// states (the tokens at its left or right end while it forms) to a
// neighbour ranks below the last of them, and no rule on the whole token
// does either.  Which rules can reach in depends on the neighbours' bytes,
// so a slot keeps the contexts it is good in:
//   after  bit b - 0x80: after a character whose last byte is b (80..BF);
//   before bit b - 0xC0: before a character whose first byte is b (C2..FF);
//   bit 0 (C0) of before: before an ASCII character; bit 1 (C1): after one.
// (C0 and C1 never start a character, so their bits are free.)  A piece's
// own ends are always good: no rule crosses them.  key holds the
// character's UTF-8 bytes, first byte lowest; key 0 is an empty slot.
// Open addressing, linear probing, at most half full; empty when the model
// has no byte-level alphabet.
struct CharMergeSlot {
    uint32_t key;
    uint32_t id;
    uint64_t after;
    uint64_t before;
};
struct CharMergeTable {
    TableVector<CharMergeSlot> slots;
    uint64_t mask = 0;
};

// The key of the len-byte character at p (len 2 to 4).
inline uint32_t char_key(const unsigned char* p, size_t len) {
    uint32_t key = 0;
    for (size_t k = 0; k < len; ++k) key |= uint32_t(p[k]) << (8 * k);
    return key;
}

inline uint64_t char_key_hash(uint32_t key) { return (uint64_t(key) * 0x9e3779b97f4a7c15ull) >> 32; }

// Byte string -> the one id that a byte-level piece of exactly these bytes
// encodes to, consulted before any merging.  A slot keeps the string's
// first kWholeWords * 8 bytes (whole_word) and its length, so that a lookup
// is decided inside the one cache line it prefetched; only longer strings
// finish against decode_bytes, a second miss that depends on the first.
// An empty slot has id kNone.  At most half full.
inline constexpr size_t kWholeWords = 3;
struct WholeSlot {
    uint64_t words[kWholeWords];
    uint32_t length;
    uint32_t id;
};
static_assert(sizeof(WholeSlot) == 32, "a slot never straddles a cache line in an aligned table");
// A piece that is no key probes on to the first empty slot, often past the
// line that was requested for it; `filter` holds the hash of every key, so
// that most pieces that are none are answered by one bit.
//
// A few keys of at most 8 * kWholeWords bytes encode to several tokens: the
// runs of blanks after a line end that code is indented with, which a
// vocabulary with tokens for runs of spaces still spells as two or more (see
// blank_run_keys).  Their slot's id is kSeveral | offset, and
// several[offset] is the count of their ids, which follow it.  Only built
// when every id is below kSeveral.
inline constexpr uint32_t kSeveral = 0x80000000u;
// Never without a slot and a filter word: a model that has no keys gets one
// empty slot and a clear filter, so that a probe needs no test for a table
// that was not built.
struct WholeTable {
    TableVector<WholeSlot> slots;
    uint64_t mask = 0;
    HashFilter filter;
    std::vector<uint32_t> several;

    WholeTable() : slots(1, WholeSlot{{}, 0, kNone}) { filter.reset(0); }
};

// The keys that may enter a WholeTable as several tokens: a line end ("",
// "\n", "\n\n" or "\r\n") followed by up to a slot's bytes of spaces, or of tabs.
std::vector<std::string> blank_run_keys();

// The first min(8, n) bytes of p as a little-endian word, zero-padded,
// without reading outside [p, p + n).
inline uint64_t head_word(const unsigned char* p, size_t n) {
    uint64_t w = 0;
    if (n >= 8) {
        std::memcpy(&w, p, 8);
    } else if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        w = lo | (uint64_t(hi) << (8 * (n - 4)));
    } else if (n > 0) {
        w = p[0] | (uint64_t(p[n / 2]) << (8 * (n / 2))) | (uint64_t(p[n - 1]) << (8 * (n - 1)));
    }
    return w;
}

// Word k of a string's whole-table key: head_word of the bytes from 8k on,
// 0 when the string is no longer than that.
inline uint64_t whole_word(const unsigned char* p, size_t n, size_t k) {
    return n > 8 * k ? head_word(p + 8 * k, n - 8 * k) : 0;
}

// Hash of a whole-table key from its head, its last eight bytes (0 when it
// has no more than eight) and its length: constant time, however long the
// piece.  One full 64 x 64 -> 128-bit product of the two halves, its high
// half folded into the low one, so that every bit of the hash depends on
// every input bit: on every shared model the keys' mean probe, the share
// at home and the filter's fill are those of mix64, for under half the
// instructions, which every piece pays.  A 64-bit product folded, as pair
// keys are hashed, spreads text keys worse (llama2's mean probe 0.46 ->
// 0.84).
inline uint64_t whole_hash_of(uint64_t head, uint64_t tail, size_t n) {
    const unsigned __int128 p =
        static_cast<unsigned __int128>(head ^ 0x9e3779b97f4a7c15ull) * (tail ^ n ^ 0xc2b2ae3d27d4eb4full);
    return uint64_t(p) ^ uint64_t(p >> 64);
}

inline uint64_t whole_hash(const unsigned char* p, size_t n, uint64_t head) {
    uint64_t tail = 0;
    if (n > 8) std::memcpy(&tail, p + n - 8, 8);
    return whole_hash_of(head, tail, n);
}

// A number no other model in the process has had, also after a copy: it
// lets per-thread caches tell models apart without holding on to them.
class ModelSerial {
public:
    ModelSerial() : value_(next()) {}
    ModelSerial(const ModelSerial&) : value_(next()) {}
    ModelSerial& operator=(const ModelSerial&) {
        value_ = next();
        return *this;
    }
    uint64_t value() const { return value_; }

private:
    static uint64_t next();
    uint64_t value_;
};

struct TokenizerModel {
    ModelSerial serial;

    // Merge structures.
    std::vector<MergeRule> merges;
    MergeTable merge_table;
    std::vector<uint32_t> first_merge_by_left;      // n_vocab entries
    std::vector<uint32_t> next_merge_same_left;     // one per rank
    std::vector<uint32_t> next_merge_after_result;  // one per rank
    // Byte-fallback models: where no merge can cross, a byte per id (see
    // build_merge_sides in bpe/bpe.h); empty otherwise.
    std::vector<uint8_t> merge_sides;

    // Decode structures: spans are contiguous and in id order.
    std::vector<uint8_t> decode_bytes;
    std::vector<DecodeSpan> decode_spans;  // n_vocab entries

    // Encode lookups.
    int32_t byte_ids[256];
    // A vocabulary that lacks a token for some byte but names an unk_token
    // emits the unk id where the reference does.  Byte-level: those bytes
    // (bit b of unk_bytes) have the unk id in byte_ids, and with fuse_unk a
    // run of them inside a piece is one unk symbol.  Byte-fallback: unk_id
    // stands for a character with neither a token nor all its byte tokens.
    // kNone and no bits otherwise.
    uint64_t unk_bytes[4] = {0, 0, 0, 0};
    uint32_t unk_id = kNone;
    bool fuse_unk = false;
    bool has_piece_ids = false;  // only with ignore_merges
    PieceTable piece_ids;
    uint32_t ascii_ids[128];
    CharTable char_ids;
    // Byte-level models: with ignore_merges, everything in piece_ids; else
    // the tokens whose own bytes merge back into them (so a hit is exactly
    // what merging would give).  Empty for byte-fallback models.
    WholeTable whole_ids;
    CharMergeTable char_merges;

    // Text preparation.
    NormalForm normal_form = NormalForm::none;
    MetaspaceMode metaspace = MetaspaceMode::none;
    MetaspaceCut metaspace_cut = MetaspaceCut::runs;
    // False for a Metaspace stage whose prepend_scheme is "never": no U+2581
    // is ever put in front of the text.
    bool metaspace_prefix = true;
    bool cjk_split = false;
    FastSplitConfig fast_split;
    std::vector<Regex> split_regexes;
    // Set when no fast path reproduces the file's pipeline: encoding then
    // runs its stages one by one, and the fields above are unused.
    std::shared_ptr<const Pipeline> pipeline;
    // Set when decoding by the tables below would not give what the file's
    // decoder gives: decoding then runs its decoders over the tokens' strings.
    std::shared_ptr<const Pipeline> decoding;

    // Flags.
    bool byte_fallback = false;
    bool byte_level = true;
    bool merges_ordered = true;
    bool strip_leading_space = false;

    uint64_t n_vocab = 1;
    std::string path;
    // The tokenizer.json text the model was loaded from: pickles carry it,
    // so they load where the file is not.
    std::shared_ptr<const std::string> source;

    // Special-token table, replaced as a group by set_special_tokens.
    std::vector<std::string> special_contents;
    std::vector<uint32_t> special_ids;
    std::vector<bool> special_lstrip;
    std::vector<bool> special_rstrip;
    std::shared_ptr<const AhoCorasick> special_matcher;
    uint8_t special_scheme = 0;

    TokenizerModel();

    bool is_unk_byte(uint8_t b) const { return (unk_bytes[b >> 6] >> (b & 63)) & 1; }
};

// Whole-piece lookup (ignore_merges); kNone when absent.
uint32_t lookup_piece(const TokenizerModel& model, std::string_view bytes);

// A piece with its whole-table key and the hash that its table lookups
// share, computed once.
struct HashedPiece {
    std::string_view bytes;
    uint64_t words[kWholeWords] = {};  // whole_word 0 to kWholeWords - 1 of the bytes
    uint64_t hash = 0;                 // whole_hash of the bytes
};

inline HashedPiece hash_piece(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    HashedPiece piece{bytes};
    for (size_t k = 0; k < kWholeWords; ++k) piece.words[k] = whole_word(p, bytes.size(), k);
    piece.hash = whole_hash(p, bytes.size(), piece.words[0]);
    return piece;
}

// kKeyMasks[n][k] keeps the bytes of word k that an n-byte key has, n up
// to 8 * kWholeWords (longer keys fill every word).
struct KeyMasks {
    uint64_t words[8 * kWholeWords + 1][kWholeWords];
    constexpr KeyMasks() : words() {
        for (size_t n = 0; n <= 8 * kWholeWords; ++n)
            for (size_t k = 0; k < kWholeWords; ++k) {
                const size_t r = n <= 8 * k ? 0 : n - 8 * k >= 8 ? 8 : n - 8 * k;
                words[n][k] = r == 8 ? ~0ull : (uint64_t(1) << (8 * r)) - 1;
            }
    }
};
inline constexpr KeyMasks kKeyMasks;

// Sets `piece` to hash_piece of text[start, end) (end > start), reading
// the text around the piece: fixed loads and masks instead of the branches
// on the length, which text makes unpredictable.  Written in place: a
// copy of the result would read back in one load what was stored in two.
inline void hash_piece_in(std::string_view text, size_t start, size_t end, HashedPiece& piece) {
    const size_t n = end - start;
    piece.bytes = std::string_view(text.data() + start, n);
    if (start + 8 * kWholeWords > text.size() || end < 8) {
        piece = hash_piece(piece.bytes);
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(piece.bytes.data());
    const uint64_t* masks = kKeyMasks.words[std::min<size_t>(n, 8 * kWholeWords)];
    for (size_t k = 0; k < kWholeWords; ++k) {
        uint64_t w;
        std::memcpy(&w, p + 8 * k, 8);
        piece.words[k] = w & masks[k];
    }
    uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    piece.hash = whole_hash_of(piece.words[0], last & -uint64_t(n > 8), n);
}

// The slot id of a byte-level piece in whole_ids: its one id, kSeveral |
// offset when it encodes to several (only where `several` is not empty), or
// kNone.
inline uint32_t probe_whole(const TokenizerModel& model, const HashedPiece& piece);

// The one id a byte-level piece encodes to when whole_ids knows it, else kNone.
inline uint32_t lookup_whole(const TokenizerModel& model, const HashedPiece& piece) {
    const uint32_t id = probe_whole(model, piece);
    return id >= kSeveral && !model.whole_ids.several.empty() ? kNone : id;
}
inline uint32_t lookup_whole(const TokenizerModel& model, std::string_view bytes) {
    return lookup_whole(model, hash_piece(bytes));
}

// Character lookup for byte-fallback models; kNone when absent.  Inline:
// making a piece's symbols asks it for every character outside ASCII.
inline uint32_t lookup_char(const TokenizerModel& model, uint32_t code_point) {
    const CharTable& t = model.char_ids;
    if (t.slots.empty()) return kNone;
    for (uint64_t i = mix64(code_point) & t.mask;; i = (i + 1) & t.mask) {
        const CharSlot& s = t.slots[i];
        if (s.code_point == code_point) return s.id;
        if (s.code_point == kNone) return kNone;
    }
}

// A broken invariant inside the native core.  The binding layer turns it
// into its dedicated BaseException subclass; it never ends the process.
struct InternalError {
    std::string message;
};

// Whether the n > 8 * kWholeWords bytes at p are those of token `id`, whose
// slot matched them.  Out of line: rare, and its call would cost the lookup
// its registers.
bool whole_beyond_slot_equal(const TokenizerModel& model, uint32_t id, const unsigned char* p, size_t n);

// Zero when slot `s` holds the key of `piece` (of its first 8 *
// kWholeWords bytes, for a longer one): its words and length tested
// together.
inline uint64_t slot_differs(const WholeSlot& s, const HashedPiece& piece) {
    uint64_t differ = s.length ^ piece.bytes.size();
    for (size_t k = 0; k < kWholeWords; ++k) differ |= s.words[k] ^ piece.words[k];
    return differ;
}

// The fields of a WholeTable that a probe reads.  A loop of probes keeps
// its own copy: the table's fields it would otherwise load again after every
// store through a byte pointer and every call, which might have changed them.
//
// One test per slot: the probe ends at the key or at the first empty slot,
// whose id is kNone, and only a key longer than a slot holds needs more.
// The home slot is tested first and alone, where most pieces end, and the
// rest of the probe is out of line: its loop held the piece's words in
// registers, which the loop of probes around it then spilled and restored
// at every piece.
struct WholeProbe {
    const WholeSlot* slots;
    uint64_t mask;
    const uint64_t* filter;
    uint32_t shift;

    explicit WholeProbe(const WholeTable& t)
        : slots(t.slots.data()), mask(t.mask), filter(t.filter.words.data()), shift(t.filter.shift) {}
    const WholeSlot* home(uint64_t hash) const { return slots + (hash & mask); }
    const uint64_t* filter_word(uint64_t hash) const { return filter + (hash >> shift >> 6); }

    // The slot id of a byte-level piece (see probe_whole).
    uint32_t operator()(const TokenizerModel& model, const HashedPiece& piece) const {
        const uint64_t bit = piece.hash >> shift;
        if (!((filter[bit >> 6] >> (bit & 63)) & 1)) return kNone;
        const uint64_t home = piece.hash & mask;
        if (__builtin_expect((slot_differs(slots[home], piece) | (piece.bytes.size() > 8 * kWholeWords)) == 0, 1))
            return slots[home].id;
        return probe_on(model, piece, home);
    }

    // The probe from slot i on.
    [[gnu::noinline]] uint32_t probe_on(const TokenizerModel& model, const HashedPiece& piece, uint64_t i) const {
        const size_t n = piece.bytes.size();
        for (;; i = (i + 1) & mask) {
            const WholeSlot& s = slots[i];
            const bool hit = slot_differs(s, piece) == 0;
            if (hit | (s.id == kNone)) {
                if (!(hit & (n > 8 * kWholeWords)) ||
                    whole_beyond_slot_equal(model, s.id, reinterpret_cast<const unsigned char*>(piece.bytes.data()), n))
                    return s.id;
            }
        }
    }
};

inline uint32_t probe_whole(const TokenizerModel& model, const HashedPiece& piece) {
    return WholeProbe(model.whole_ids)(model, piece);
}

}  // namespace vantrel
