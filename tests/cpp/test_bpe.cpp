// The mergers against a slow reference BPE on hand-made and random tables.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bpe/bpe.h"
#include "harness.h"
#include "model.h"

using namespace vantrel;

namespace {

using Ids = std::vector<uint32_t>;

// The merge tables of a model with ids 0..n_vocab-1 and the given rules,
// built by the same rules the loader follows.
TokenizerModel make_model(uint32_t n_vocab, const std::vector<MergeRule>& rules) {
    TokenizerModel m;
    m.n_vocab = n_vocab;
    m.merges = rules;
    build_merge_table(rules, false, m.merge_table);
    build_merge_sides(rules, n_vocab, m.merge_sides);
    std::vector<Ids> by_left(n_vocab);
    for (uint32_t r = 0; r < rules.size(); ++r) by_left[rules[r].left].push_back(r);
    m.first_merge_by_left.assign(n_vocab, kNone);
    m.next_merge_same_left.assign(rules.size(), kNone);
    m.next_merge_after_result.assign(rules.size(), kNone);
    for (uint32_t id = 0; id < n_vocab; ++id) {
        const Ids& list = by_left[id];
        if (!list.empty()) m.first_merge_by_left[id] = list[0];
        for (size_t k = 0; k + 1 < list.size(); ++k) m.next_merge_same_left[list[k]] = list[k + 1];
    }
    for (uint32_t r = 0; r < rules.size(); ++r) {
        const Ids& list = by_left[rules[r].merged];
        auto it = std::upper_bound(list.begin(), list.end(), r);
        if (it != list.end()) m.next_merge_after_result[r] = *it;
    }
    std::vector<long> made_last(n_vocab, -1), used_first(n_vocab, long(rules.size()));
    for (long r = 0; r < long(rules.size()); ++r) {
        made_last[rules[r].merged] = r;
        used_first[rules[r].left] = std::min(used_first[rules[r].left], r);
        used_first[rules[r].right] = std::min(used_first[rules[r].right], r);
    }
    m.merges_ordered = true;
    for (uint32_t id = 0; id < n_vocab; ++id)
        if (made_last[id] >= 0 && used_first[id] <= made_last[id]) m.merges_ordered = false;
    return m;
}

// Canonical BPE, slowly: find the lowest-ranked leftmost adjacent pair by
// trying every rule, merge it, repeat.
Ids reference_bpe(const std::vector<MergeRule>& rules, Ids sym) {
    for (;;) {
        size_t best_rank = rules.size(), best_at = 0;
        for (size_t i = 0; i + 1 < sym.size(); ++i)
            for (size_t r = 0; r < best_rank; ++r)
                if (rules[r].left == sym[i] && rules[r].right == sym[i + 1]) {
                    best_rank = r;
                    best_at = i;
                    break;
                }
        if (best_rank == rules.size()) return sym;
        sym[best_at] = rules[best_rank].merged;
        sym.erase(sym.begin() + long(best_at) + 1);
    }
}

using Algorithm = void (*)(const TokenizerModel&, MergeScratch&);

// Runs one merge on a scratch that already holds output from earlier pieces,
// so stale buffers or a cleared output would show.
template <class Merge>
Ids run_with(Merge merge, MergeScratch& s, const Ids& sym) {
    const size_t before = s.output.size();
    s.symbols = sym;
    merge();
    return Ids(s.output.begin() + long(before), s.output.end());
}

Ids run(Algorithm algorithm, const TokenizerModel& m, MergeScratch& s, const Ids& sym) {
    return run_with([&] { algorithm(m, s); }, s, sym);
}

Ids run_mode(MergeMode mode, const TokenizerModel& m, MergeScratch& s, const Ids& sym) {
    return run_with([&] { merge_symbols(m, s, mode); }, s, sym);
}

constexpr MergeMode kModes[] = {MergeMode::auto_, MergeMode::stream, MergeMode::scan};

// Every algorithm that applies to m, and every mode, must give `want`.
void check_all(const TokenizerModel& m, MergeScratch& s, const Ids& sym, const Ids& want) {
    if (m.merges_ordered) {
        CHECK(run(scan_and_merge, m, s, sym) == want);
        if (!m.byte_fallback) CHECK(run(stream_merge, m, s, sym) == want);
    }
    CHECK(run(canonical_merge_array, m, s, sym) == want);
    CHECK(run(canonical_merge_heap, m, s, sym) == want);
    CHECK(run(canonical_merge_queue, m, s, sym) == want);
    if (sym.size() <= kSmallPiece) CHECK(run(canonical_merge_small, m, s, sym) == want);
    for (MergeMode mode : kModes) CHECK(run_mode(mode, m, s, sym) == want);
    CHECK(run_with([&] { merge_symbols_in_parts(m, s, MergeMode::auto_); }, s, sym) == want);
}

// Ids of the small alphabet below: a=0 b=1 c=2, merged tokens from 3.
enum : uint32_t { A, B, C, AB, ABC, BC, AA, ABA };

}  // namespace

TEST(bpe_worked_stream_passes) {
    MergeScratch s;
    const TokenizerModel joined = make_model(6, {{A, B, AB}, {AB, C, ABC}, {B, C, BC}});
    CHECK((run(stream_merge, joined, s, {A, B, C}) == Ids{ABC}));
    const TokenizerModel right_first = make_model(6, {{B, C, BC}, {A, B, AB}});
    CHECK((run(stream_merge, right_first, s, {A, B, C}) == Ids{A, BC}));
}

TEST(bpe_self_pair_rule_merges_leftmost) {
    const TokenizerModel m = make_model(7, {{A, A, AA}});
    MergeScratch s;
    check_all(m, s, {A, A, A}, {AA, A});
    check_all(m, s, {A, A, A, A}, {AA, AA});
    Ids long_run(301, A), want(150, AA);
    want.push_back(A);
    check_all(m, s, long_run, want);
}

// A token that two rules make pairs with itself in the order its copies
// were made, not in text order: T T T must still merge leftmost first.
TEST(bpe_token_of_two_rules_merges_with_itself_leftmost) {
    enum : uint32_t { P, Q, R, S, T, TT };
    const TokenizerModel m = make_model(6, {{P, Q, T}, {R, S, T}, {T, T, TT}});
    CHECK(m.merges_ordered);
    MergeScratch s;
    check_all(m, s, {R, S, P, Q, P, Q}, {TT, T});
    Ids long_in = {R, S}, long_want(75, TT);
    for (int i = 0; i < 150; ++i) long_in.insert(long_in.end(), {P, Q});
    long_want.push_back(T);
    check_all(m, s, long_in, long_want);
}

TEST(bpe_non_monotonic_table_uses_canonical_merger) {
    const TokenizerModel m = make_model(8, {{AB, A, ABA}, {A, B, AB}});
    CHECK(!m.merges_ordered);
    MergeScratch s;
    check_all(m, s, {A, B, A, B}, {ABA, B});
    Ids long_in, long_want;
    for (int i = 0; i < 150; ++i) long_in.insert(long_in.end(), {A, B, A, B});
    for (int i = 0; i < 150; ++i) long_want.insert(long_want.end(), {ABA, B});
    check_all(m, s, long_in, long_want);
}

// A first-round pair with no rule beside it may still lose its symbols to a
// token that a merge further off makes first, or make a token that joins
// below its own rank: the first round must leave each of these to the
// canonical order.
TEST(bpe_first_round_leaves_pairs_that_can_lose) {
    enum : uint32_t { W, X, Y, Z, P, Q, R };
    struct Case {
        std::vector<MergeRule> rules;
        Ids sym, want;
    };
    const Case cases[] = {
        // wx forms first and takes y from (y, z)
        {{{W, X, P}, {P, Y, Q}, {Y, Z, R}}, {W, X, Y, Z}, {Q, Z}},
        // yz forms first and takes x from (w, x)
        {{{Y, Z, P}, {X, P, Q}, {W, X, R}}, {W, X, Y, Z}, {W, Q}},
        // wx would join y below its own rank, before (y, z) takes y
        {{{P, Y, Q}, {Y, Z, R}, {W, X, P}}, {W, X, Y, Z}, {P, R}},
    };
    MergeScratch s;
    for (const Case& c : cases) {
        const TokenizerModel m = make_model(8, c.rules);
        CHECK(reference_bpe(c.rules, c.sym) == c.want);
        check_all(m, s, c.sym, c.want);
    }
}

TEST(bpe_trivial_pieces) {
    const TokenizerModel m = make_model(6, {{A, B, AB}});
    MergeScratch s;
    check_all(m, s, {}, {});
    check_all(m, s, {C}, {C});
    check_all(m, s, {C, B, A, C, C}, {C, B, A, C, C});
    // overlapping occurrences: the left one wins; disjoint ones both merge
    const TokenizerModel aa = make_model(7, {{A, A, AA}});
    check_all(aa, s, {B, A, A, B, A, A}, {B, AA, B, AA});
    // an id beyond the per-id tables has no rule
    check_all(m, s, {A, 99, B}, {A, 99, B});
}

// A left part may end with a symbol that is the left part of no rule (b
// ends ab), so the cut must not fall after b; c ends no left part and a
// starts no right part, so the cuts fall after c and before a.
TEST(bpe_parts_cut_only_where_no_merge_crosses) {
    const TokenizerModel m = make_model(6, {{A, B, AB}, {AB, C, ABC}});
    CHECK_EQ(int(m.merge_sides[A]), int(kEndsLeft));
    CHECK_EQ(int(m.merge_sides[B]), int(kEndsLeft | kStartsRight));
    CHECK_EQ(int(m.merge_sides[C]), int(kStartsRight));
    MergeScratch s;
    check_all(m, s, {A, B, C}, {ABC});
    check_all(m, s, {A, B, C, A, B, C, C, B, A, A, B}, {ABC, ABC, C, B, A, AB});
    // Parts longer than the fixed arrays and than the scan passes take
    // whole (b b is no rule but no cut either), after a lone c.
    Ids long_in = {C}, long_want = {C};
    for (const size_t n : {100, 300}) {
        long_in.push_back(A);
        long_in.insert(long_in.end(), n, B);
        long_in.insert(long_in.end(), {C, C});
        long_want.push_back(AB);
        long_want.insert(long_want.end(), n - 1, B);
        long_want.insert(long_want.end(), {C, C});
    }
    check_all(m, s, long_in, long_want);
}

// The threshold shows through a table falsely flagged monotonic, on which
// scan-and-merge and the streaming merger disagree.
TEST(bpe_long_piece_threshold_selects_the_merger) {
    // Scan-and-merge still finds (ab, c) in a later pass; the streaming
    // merger only looks for rules ranked after the one that made ab.
    TokenizerModel m = make_model(8, {{AB, C, ABC}, {A, B, AB}});
    m.merges_ordered = true;
    MergeScratch s;
    for (size_t n : {size_t(256), size_t(257)}) {
        Ids sym;
        for (size_t i = 0; i < n; ++i) sym.push_back(uint32_t(i % 3));
        const Ids scan = run(scan_and_merge, m, s, sym);
        const Ids stream = run(stream_merge, m, s, sym);
        CHECK(scan != stream);
        CHECK(run_mode(MergeMode::auto_, m, s, sym) == scan);  // streaming only when forced
        CHECK(run_mode(MergeMode::scan, m, s, sym) == scan);
        CHECK(run_mode(MergeMode::stream, m, s, sym) == stream);
        m.byte_fallback = true;  // byte-fallback models never stream
        for (MergeMode mode : kModes) CHECK(run_mode(mode, m, s, sym) == scan);
        m.byte_fallback = false;
    }
}

namespace {

// Rules over `base` single symbols.  Each rule joins two existing ids; with
// `fresh` its result is a new id, otherwise sometimes an older one.  A
// table built in this order is monotonic unless shuffled afterwards.
std::vector<MergeRule> random_rules(std::mt19937& rng, uint32_t base, uint32_t count, bool fresh,
                                    uint32_t& n_vocab) {
    std::vector<MergeRule> rules;
    n_vocab = base;
    while (rules.size() < count) {
        std::uniform_int_distribution<uint32_t> pick(0, n_vocab - 1);
        const uint32_t l = pick(rng), r = pick(rng);
        const bool reuse = !fresh && n_vocab > base && rng() % 8 == 0;
        rules.push_back({l, r, reuse ? pick(rng) : n_vocab});
        if (!reuse) ++n_vocab;
    }
    return rules;
}

Ids random_symbols(std::mt19937& rng, uint32_t base, size_t n) {
    Ids sym(n);
    // a skewed alphabet makes long merge chains likely
    std::geometric_distribution<uint32_t> letter(0.45);
    for (uint32_t& x : sym) x = std::min(letter(rng), base - 1);
    return sym;
}

// Random tables over `bases` single symbols; over many, most symbols are
// in few rules and pieces fall into parts.
void differential(bool monotonic, uint32_t seed, uint32_t bases = 5) {
    std::mt19937 rng(seed);
    MergeScratch s;
    for (int table = 0; table < 60; ++table) {
        const uint32_t base = 2 + rng() % bases;
        uint32_t n_vocab = 0;
        std::vector<MergeRule> rules = random_rules(rng, base, 1 + rng() % 40, monotonic, n_vocab);
        if (!monotonic) std::shuffle(rules.begin(), rules.end(), rng);
        const TokenizerModel m = make_model(n_vocab, rules);
        if (monotonic) CHECK(m.merges_ordered);
        for (int piece = 0; piece < 15; ++piece) {
            const size_t n = piece < 9 ? rng() % 18 : piece < 12 ? 200 + rng() % 200 : 17 + rng() % 60;
            const Ids sym = random_symbols(rng, base, n);
            check_all(m, s, sym, reference_bpe(rules, sym));
        }
    }
}

}  // namespace

TEST(bpe_random_monotonic_tables_match_reference) { differential(true, 1); }

TEST(bpe_random_tables_match_reference) { differential(false, 2); }

TEST(bpe_random_sparse_tables_match_reference) {
    differential(true, 3, 40);
    differential(false, 4, 40);
}
