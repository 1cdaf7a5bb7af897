// The auto merger against the plain ones on every shared model: the corpora
// through the whole encoder, and random pieces against the canonical
// merger of their bytes.
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bpe/bpe.h"
#include "encode.h"
#include "harness.h"
#include "loader.h"

using namespace vantrel;

namespace {

using Ids = std::vector<uint32_t>;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first `limit` bytes of text, cut back to a character boundary.
std::string_view slice(const std::string& text, size_t limit) {
    size_t cut = std::min(limit, text.size());
    while (cut < text.size() && (uint8_t(text[cut]) & 0xC0) == 0x80) ++cut;
    return std::string_view(text).substr(0, cut);
}

const char* const kModels[] = {"llama3", "qwen3",   "deepseek_v3", "claude", "llama2",
                               "phi3",   "gpt2",    "smollm2",     "olmo2",  "gpt35turbo"};
const char* const kCorpora[] = {"en_brown", "code_python", "code_c", "man_de",
                                "man_fr",   "man_ru",      "man_ja", "man_zh_CN"};

// The table's answers against a plain map of the rules (the lowest rank of
// a repeated pair wins): every rule, the pairs of a rule read backwards,
// rules with one side replaced, and random pairs of ids below ids_limit.
// Returns the number of wrong answers.
size_t lookups_wrong(const MergeTable& table, const std::vector<MergeRule>& rules, uint64_t ids_limit,
                     uint32_t seed) {
    std::unordered_map<uint64_t, uint32_t> plain;
    for (uint32_t rank = 0; rank < rules.size(); ++rank)
        plain.emplace((uint64_t(rules[rank].left) << 32) | rules[rank].right, rank);
    size_t wrong = 0;
    const auto check = [&](uint32_t left, uint32_t right) {
        const auto it = plain.find((uint64_t(left) << 32) | right);
        const PairHit want = it == plain.end() ? PairHit{kNone, 0} : PairHit{it->second, rules[it->second].merged};
        const PairHit got = lookup_pair(table, left, right);
        wrong += got.rank != want.rank || got.merged != want.merged;
    };
    std::mt19937_64 rng(seed);
    const auto any_id = [&] { return uint32_t(rng() % ids_limit); };
    for (const MergeRule& r : rules) {
        check(r.left, r.right);
        check(r.right, r.left);
        check(r.left, any_id());
        check(any_id(), r.right);
    }
    for (int k = 0; k < 200000; ++k) check(any_id(), any_id());
    for (const uint32_t a : {uint64_t(0), ids_limit - 1})
        for (const uint32_t b : {uint64_t(0), ids_limit - 1}) check(a, b);
    return wrong;
}

}  // namespace

// Every shared model's table answers as a plain map of its rules.
TEST(merge_table_matches_plain_map_on_shared_models) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) return harness::skip("no shared data");
    for (const char* name : kModels) {
        std::string error;
        const auto m = load(dir + "/models/" + name + ".json", error);
        CHECK_EQ(error, "");
        if (!m) continue;
        if (lookups_wrong(m->merge_table, m->merges, m->n_vocab, 11) != 0) harness::fail(__FILE__, __LINE__, name);
    }
}

// Synthetic tables: ids up to 2^31, the pair (0, 0) whose key is stored
// apart, repeated pairs, a table of small ids where most pairs have a
// rule, side bits on and off (on only where their bit sets stay small).
TEST(merge_table_synthetic_rules) {
    struct Case {
        uint64_t ids_limit;
        uint32_t rules;
    };
    const Case cases[] = {{uint64_t(1) << 31, 3000}, {300, 5000}, {2, 3}, {70000, 20000}};
    std::mt19937_64 rng(5);
    for (const Case& c : cases) {
        for (const bool side_bits : {false, true}) {
            if (side_bits && c.ids_limit > (1u << 20)) continue;
            std::vector<MergeRule> rules = {{0, 0, 1}};
            while (rules.size() < c.rules) {
                // Ids at the top of the range as well as anywhere in it.
                const auto id = [&] {
                    return uint32_t(rng() % 2 ? rng() % c.ids_limit
                                              : c.ids_limit - 1 - rng() % std::min<uint64_t>(3, c.ids_limit));
                };
                rules.push_back({id(), id(), uint32_t(rng() % c.ids_limit)});
            }
            MergeTable t;
            build_merge_table(rules, side_bits, t);
            CHECK_EQ(lookups_wrong(t, rules, c.ids_limit, 13), 0u);
        }
    }
}

// Every piece of every corpus with VANTREL_MERGE_ALL set, else the first
// 64 KB of each: a forced merger merges every piece from its bytes, with no
// cache and no merger chosen by length.  Then random byte strings and
// random characters of every length up to past the array merger's, piece
// by piece against the heap variant.
// Long pieces (the queue variant, after bounded scan passes on a monotonic
// table) against the heap variant on the same symbols: stretches of each
// text with the blanks taken out, and runs of digits, hex and letters such
// as a pattern keeps whole.  Returns a description of the first that differs.
std::string long_pieces_wrong(const TokenizerModel& m, const std::vector<std::string>& texts, std::mt19937& rng) {
    std::vector<std::string> pieces;
    for (const std::string& text : texts) {
        std::string packed;
        for (size_t i = rng() % (text.size() / 2); i < text.size() && packed.size() < 3000; ++i)
            if (text[i] != ' ' && text[i] != '\n') packed += text[i];
        pieces.push_back(packed);
    }
    std::string pi;
    while (pi.size() < 4000) pi += "3141592653589793238462643383279502884197";
    pieces.push_back(pi);
    for (const char* alphabet : {"0123456789", "0123456789abcdef", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"}) {
        std::string piece(257 + rng() % 3000, ' ');
        for (char& c : piece) c = alphabet[rng() % std::strlen(alphabet)];
        pieces.push_back(piece);
    }
    for (const std::string& piece : pieces) {
        MergeScratch queue, heap, any;
        for (const char b : piece)
            if (m.byte_ids[uint8_t(b)] >= 0) heap.symbols.push_back(uint32_t(m.byte_ids[uint8_t(b)]));
        queue.symbols = any.symbols = heap.symbols;
        canonical_merge_heap(m, heap);
        canonical_merge_queue(m, queue);
        merge_symbols(m, any, MergeMode::auto_);
        if (queue.output != heap.output || any.output != heap.output) return piece.substr(0, 60);
    }
    return "";
}

TEST(merge_auto_matches_plain_mergers_on_shared_models) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) return harness::skip("no shared data");
    const char* all = std::getenv("VANTREL_MERGE_ALL");
    const size_t limit = all && *all ? SIZE_MAX : 65536;
    std::vector<std::string> texts;
    for (const char* corpus : kCorpora) texts.push_back(read_text(dir + "/corpus/" + corpus + ".txt"));
    const std::vector<std::string> chars = {" ", "a", "e", "t", "Z", "0", "9", "'", "\n", ".", "é", "ß",
                                            "д", "–", "。", "の", "中", "한", "\xF0\x9F\x98\x80", "\t"};
    for (const char* name : kModels) {
        std::string error;
        const auto m = load(dir + "/models/" + name + ".json", error);
        CHECK_EQ(error, "");
        if (!m) continue;
        for (size_t c = 0; c < texts.size(); ++c) {
            const std::string_view text = slice(texts[c], limit);
            if (encode_ordinary_ids(*m, text, MergeMode::auto_, true) !=
                encode_ordinary_ids(*m, text, MergeMode::scan, true))
                harness::fail(__FILE__, __LINE__, std::string(name) + " " + kCorpora[c]);
        }
        std::mt19937 rng(7);
        const std::string wrong = long_pieces_wrong(*m, texts, rng);
        if (!wrong.empty()) harness::fail(__FILE__, __LINE__, std::string(name) + " long piece: " + wrong);
        if (m->byte_fallback) {
            // Random characters, in runs without spaces as long as CJK
            // sentences, which fall into parts where no merge crosses.
            for (int k = 0; k < 1000; ++k) {
                std::string text;
                for (size_t i = 1 + rng() % 300; i > 0; --i) text += chars[rng() % (chars.size() - 1) + 1];
                if (encode_ordinary_ids(*m, text, MergeMode::auto_, true) !=
                    encode_ordinary_ids(*m, text, MergeMode::scan, true))
                    harness::fail(__FILE__, __LINE__, std::string(name) + ": " + text);
            }
            continue;
        }
        for (int k = 0; k < 2000; ++k) {
            std::string piece(1 + rng() % 80, ' ');
            if (k % 2) {
                for (char& b : piece) b = char(rng() % 4 ? 0x20 + rng() % 0x60 : rng() % 256);
            } else {
                piece.clear();
                for (size_t i = 1 + rng() % 30; i > 0; --i) piece += chars[rng() % chars.size()];
            }
            MergeScratch got, want;
            encode_piece_merged(*m, got, piece, MergeMode::auto_);
            for (const char b : piece)
                if (m->byte_ids[uint8_t(b)] >= 0) want.symbols.push_back(uint32_t(m->byte_ids[uint8_t(b)]));
            canonical_merge_heap(*m, want);
            if (got.output != want.output) harness::fail(__FILE__, __LINE__, std::string(name) + ": " + piece);
        }
    }
}
