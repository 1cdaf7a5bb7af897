// Loading tokenizer.json files: messages and step order, the table builder's
// notation rules, and the invariants of every shared model.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "harness.h"
#include "loader.h"

using namespace vantrel;

namespace {

std::string temp_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vantrel_loader_XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

struct Loaded {
    std::unique_ptr<TokenizerModel> model;
    std::string error;
};

Loaded load_json(const std::string& content) {
    Loaded r;
    r.model = load(write_file("t.json", content), r.error);
    return r;
}

// A byte-level file around the given model section (and extra root keys).
std::string byte_level_file(const std::string& model, const std::string& extra = "") {
    return R"({"pre_tokenizer": {"type": "ByteLevel"}, "model": )" + model + extra + "}";
}

std::string fallback_file(const std::string& model, const std::string& extra = "") {
    return R"({"model": )" + model + extra + "}";
}

std::string bytes_of(const TokenizerModel& m, uint32_t id) {
    const DecodeSpan s = m.decode_spans[id];
    return std::string(reinterpret_cast<const char*>(m.decode_bytes.data()) + s.offset, s.length);
}

size_t occupied(const MergeTable& t) {
    return size_t(std::count_if(t.slots.begin(), t.slots.end(), [](const MergeSlot& s) { return s.key != 0; }));
}

// The structural invariants every loaded model must satisfy.
void check_invariants(const TokenizerModel& m) {
    const uint64_t n = m.n_vocab;
    const size_t r = m.merges.size();
    CHECK_EQ(m.decode_spans.size(), n);
    CHECK_EQ(m.first_merge_by_left.size(), n);
    CHECK_EQ(m.next_merge_same_left.size(), r);
    CHECK_EQ(m.next_merge_after_result.size(), r);
    CHECK_EQ(m.byte_level, !m.byte_fallback);
    if (m.byte_fallback) CHECK(!m.cjk_split);

    uint64_t offset = 0;
    bool contiguous = true;
    for (const DecodeSpan& s : m.decode_spans) {
        contiguous &= s.offset == offset;
        offset += s.length;
    }
    CHECK(contiguous);
    CHECK_EQ(offset, m.decode_bytes.size());

    // Merge table: power of two, at most one third full, one slot per rule.
    const size_t slots = m.merge_table.slots.size();
    CHECK(slots >= 16 && (slots & (slots - 1)) == 0 && slots >= 3 * r);
    CHECK(slots == 16 || slots / 2 < 3 * r);
    CHECK_EQ(m.merge_table.mask, slots - 1);
    CHECK_EQ(occupied(m.merge_table), r);
    // The pair filter (and for vocabularies of characters the side bits) is
    // built, so every lookup below passes through it: a rule it loses is a
    // pair not found.
    CHECK(m.merge_table.side_limit <= n);
    if (m.byte_fallback) CHECK(r == 0 || m.merge_table.side_limit > 0);
    CHECK(r == 0 || !m.merge_table.pairs.empty());

    bool ids_ok = true, ranks_ok = true, found_ok = true;
    for (uint32_t rank = 0; rank < r; ++rank) {
        const MergeRule& rule = m.merges[rank];
        ids_ok &= rule.left < n && rule.right < n && rule.merged < n;
        ranks_ok &= (m.next_merge_same_left[rank] == kNone || m.next_merge_same_left[rank] < r);
        ranks_ok &= (m.next_merge_after_result[rank] == kNone || m.next_merge_after_result[rank] < r);
        // Every pair has one rule, found at its own rank.
        const PairHit hit = lookup_pair(m.merge_table, rule.left, rule.right);
        found_ok &= hit.rank == rank && hit.merged == rule.merged;
    }
    for (const MergeSlot& s : m.merge_table.slots)
        if (s.key != 0) ranks_ok &= s.rank < r && s.merged < n;
    CHECK(ids_ok);
    CHECK(ranks_ok);
    CHECK(found_ok);

    // The per-left chains visit every rule exactly once, in rank order.
    size_t visited = 0;
    bool chains_ok = true;
    for (uint32_t id = 0; id < n; ++id) {
        uint32_t prev = kNone;
        for (uint32_t k = m.first_merge_by_left[id]; k != kNone; k = m.next_merge_same_left[k]) {
            chains_ok &= k < r && m.merges[k].left == id && (prev == kNone || prev < k);
            prev = k;
            ++visited;
            if (visited > r) break;
        }
    }
    CHECK(chains_ok);
    CHECK_EQ(visited, r);

    for (int b = 0; b < 256; ++b) {
        const int32_t id = m.byte_ids[b];
        if (id < 0) continue;
        CHECK(uint64_t(id) < n);
        CHECK_EQ(bytes_of(m, id), std::string(1, char(b)));
    }
    for (uint32_t id : m.ascii_ids) CHECK(id == kNone || id < n);
    for (const CharSlot& s : m.char_ids.slots) CHECK(s.code_point == kNone || s.id < n);

    CHECK_EQ(m.has_piece_ids, !m.piece_ids.slots.empty());
    if (m.has_piece_ids) {
        size_t pieces = 0;
        for (uint32_t id : m.piece_ids.slots) {
            if (id == kNone) continue;
            CHECK(id < n);
            ++pieces;
        }
        CHECK(2 * pieces <= m.piece_ids.slots.size());
        bool lookup_ok = true;
        for (uint32_t id = 0; id < n; ++id) {
            const std::string b = bytes_of(m, id);
            if (b.empty()) continue;
            const uint32_t got = lookup_piece(m, b);
            lookup_ok &= got <= id && bytes_of(m, got) == b;
        }
        CHECK(lookup_ok);
    }
}

std::string shared_model(const std::string& name) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) harness::skip("no shared test data (VANTREL_TEST_CACHE)");
    const std::string path = dir + "/models/" + name + ".json";
    if (access(path.c_str(), R_OK) != 0) harness::skip("missing " + path);
    return path;
}

}  // namespace

TEST(loader_shared_models) {
    struct Expect {
        const char* name;
        NormalForm form;
        bool cjk;
        FastPatternKind kind;
        uint8_t option, max_digits;
        bool fallback, pieces;
    };
    const Expect table[] = {
        {"llama3", NormalForm::none, false, FastPatternKind::char_prefix, 0, 3, false, true},
        // The inverted Removed split of the same pattern, which leaves no gap.
        {"gpt35turbo", NormalForm::none, false, FastPatternKind::char_prefix, 0, 3, false, false},
        {"olmo2", NormalForm::none, false, FastPatternKind::char_prefix, 0, 3, false, false},
        {"qwen3", NormalForm::nfc, false, FastPatternKind::char_prefix, 0, 1, false, false},
        {"deepseek_v3", NormalForm::none, true, FastPatternKind::space_prefix, 0, 0, false, false},
        {"claude", NormalForm::nfkc, false, FastPatternKind::space_prefix, 0, 0, false, false},
        {"llama2", NormalForm::none, false, FastPatternKind::space_prefix, 0, 0, true, false},
    };
    for (const Expect& e : table) {
        std::string error;
        auto m = load(shared_model(e.name), error);
        if (!m) {
            CHECK_EQ(std::string(e.name) + ": " + error, std::string(e.name) + ": ");
            continue;
        }
        CHECK_EQ(int(m->normal_form), int(e.form));
        CHECK_EQ(m->cjk_split, e.cjk);
        CHECK_EQ(int(m->fast_split.kind), int(e.kind));
        CHECK_EQ(int(m->fast_split.option), int(e.option));
        CHECK_EQ(int(m->fast_split.max_digits), int(e.max_digits));
        CHECK(m->split_regexes.empty());
        CHECK_EQ(m->byte_fallback, e.fallback);
        CHECK_EQ(m->has_piece_ids, e.pieces);
        CHECK(m->merges.size() > 1000);
        CHECK(m->special_ids.empty() && !m->special_matcher && m->special_scheme == 0);
        check_invariants(*m);
        if (!e.fallback) {
            // A byte-level vocabulary spells every byte.
            for (int b = 0; b < 256; ++b) CHECK(m->byte_ids[b] >= 0);
            CHECK_EQ(int(m->metaspace), int(MetaspaceMode::none));
        }
    }
}

TEST(loader_llama2_byte_fallback) {
    std::string error;
    auto m = load(shared_model("llama2"), error);
    CHECK_EQ(error, "");
    if (!m) return;
    CHECK_EQ(int(m->metaspace), int(MetaspaceMode::prepend_replace));
    CHECK(m->strip_leading_space);
    CHECK_EQ(m->n_vocab, 32000u);
    // <0x00>..<0xFF> are ids 3..258 and precede the one-character tokens.
    for (int b = 0; b < 256; ++b) CHECK_EQ(m->byte_ids[b], 3 + b);
    CHECK_EQ(bytes_of(*m, 1), "<s>");
    CHECK(m->ascii_ids['a'] != kNone && bytes_of(*m, m->ascii_ids['a']) == "a");
    const uint32_t metaspace = lookup_char(*m, 0x2581);
    CHECK(metaspace != kNone && bytes_of(*m, metaspace) == " ");
}

TEST(loader_refusals_and_messages) {
    const std::string dir = temp_dir();
    mkdir((dir + "/sub").c_str(), 0700);
    const std::string invalid_utf8 = write_file("bad_utf8.json", "{\"model\": \"\xff\"}");
    const std::string nul_path = std::string("a\0b.json", 8);
    const struct {
        std::string path;
        std::string message;
    } files[] = {
        {dir + "/missing.json", "cannot read " + dir + "/missing.json: No such file or directory (os error 2)"},
        {dir + "/sub", "cannot read " + dir + "/sub: Is a directory (os error 21)"},
        {nul_path, "cannot read " + nul_path + ": file name contained an unexpected NUL byte"},
        {invalid_utf8, "cannot read " + invalid_utf8 + ": stream did not contain valid UTF-8"},
    };
    for (const auto& f : files) {
        std::string error;
        CHECK(!load(f.path, error));
        CHECK_EQ(error, f.message);
    }

    const std::string bpe = R"({"vocab": {"a": 0}, "merges": []})";
    auto split = [](const std::string& regex, const std::string& behavior = "Isolated",
                    const std::string& rest = "") {
        return R"({"type": "Split", "pattern": {"Regex": ")" + regex + R"("}, "behavior": ")" + behavior +
               "\"" + rest + "}";
    };
    auto sequence = [](const std::string& stages) {
        return R"(, "pre_tokenizer": {"type": "Sequence", "pretokenizers": [)" + stages +
               R"(, {"type": "ByteLevel", "use_regex": false}]})";
    };
    const struct {
        std::string content;
        std::string message;
    } cases[] = {
        // JSON errors carry the reader's description and position.
        {"", "bad JSON: EOF while parsing a value at line 1 column 0"},
        {"{", "bad JSON: EOF while parsing an object at line 1 column 1"},
        {"\n\n  {\"model\": tru}", "bad JSON: expected ident at line 3 column 16"},
        {"{} x", "bad JSON: trailing characters at line 1 column 4"},
        // Root and model.
        {"[]", "no model"},
        {R"({"vocab": {}})", "no model"},
        {R"({"normalizer": {"type": "Strip"}})", "no model"},  // step 3 before step 4
        {byte_level_file(R"("x")"), "no vocab"},
        {byte_level_file(R"({"vocab": []})"), "no vocab"},
        {R"({"model": {"merges": []}})", "no vocab"},
        {byte_level_file(R"({"type": "WordPiece", "vocab": {}})"),
         R"(unsupported model type "WordPiece": only BPE models are supported)"},
        {byte_level_file(R"({"vocab": {}, "dropout": 0.1})"),
         "unsupported model setting dropout: BPE dropout is random, vantrel encodes deterministically"},
        // The model-section check runs before the normalizer's.
        {R"({"model": {"dropout": 1}, "normalizer": {"type": "Precompiled"}})",
         "unsupported model setting dropout: BPE dropout is random, vantrel encodes deterministically"},
        // Stages no path reproduces, named with the setting that decides.
        {byte_level_file(bpe, R"(, "normalizer": {"type": "Precompiled", "precompiled_charsmap": ""})"),
         "unsupported normalizer: Precompiled"},
        {byte_level_file(bpe, R"(, "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "BertNormalizer"}]})"),
         "unsupported normalizer: BertNormalizer"},
        {byte_level_file(bpe, R"(, "normalizer": "NFC")"), "unsupported normalizer: (no type)"},
        {byte_level_file(bpe, R"(, "normalizer": {"type": ""})"), "unsupported normalizer: (no type)"},
        {byte_level_file(bpe, R"(, "normalizer": {"type": "Sequence", "normalizers": [{"form": "NFC"}]})"),
         "unsupported normalizer: (no type)"},
        {byte_level_file(bpe, R"(, "normalizer": {"type": "a\"b\u0301"})"), R"(unsupported normalizer: "a\"b\u{301}")"},
        {byte_level_file(bpe, R"(, "normalizer": {"type": "Replace", "pattern": {"Glob": "*"}, "content": ""})"),
         "unsupported normalizer: Replace with a pattern that is neither String nor Regex"},
        {R"({"model": )" + bpe + sequence(split("x", "Scattered")) + "}",
         R"(unsupported pre_tokenizer: Split with behavior "Scattered")"},
        {R"({"model": )" + bpe + R"(, "pre_tokenizer": {"type": "UnicodeScripts"}})", "unsupported pre_tokenizer: UnicodeScripts"},
        {R"({"model": )" + bpe + R"(, "pre_tokenizer": {"type": "Metaspace", "replacement": "ab"}})",
         "unsupported pre_tokenizer: Metaspace with replacement that is not one character"},
        {R"({"model": )" + bpe + R"(, "pre_tokenizer": {"type": "Metaspace", "prepend_scheme": "sometimes"}})",
         R"(unsupported pre_tokenizer: Metaspace with prepend_scheme "sometimes")"},
        {R"({"model": )" + bpe + R"(, "pre_tokenizer": {"type": "Whitespace"}, "decoder": {"type": "CTC"}})",
         "unsupported decoder: CTC"},
        // A bad pattern reports the engine's message after the quoted text.
        {R"({"model": )" + bpe + sequence(split("x") + ", " + split("(a\\t")) + "}",
         R"(unsupported pre_tokenizer: Split with pattern "(a\t" (missing closing parenthesis))"},
    };
    for (const auto& c : cases) {
        Loaded r = load_json(c.content);
        CHECK(!r.model);
        CHECK_EQ(c.content + " -> " + r.error, c.content + " -> " + c.message);
    }

    // Pipelines no fast path serves load on the general one.
    const std::string fallback = R"({"vocab": {"a": 0}, "byte_fallback": true})";
    const std::string general[] = {
        R"({"model": )" + bpe + "}",
        R"({"model": )" + bpe + R"(, "pre_tokenizer": {"type": "Metaspace"}})",
        R"({"model": )" + bpe + sequence(split("x", "Removed")) + "}",
        R"({"model": )" + bpe + sequence(split("x", "Isolated", R"(, "invert": true)")) + "}",
        R"({"model": )" + bpe + sequence(R"({"type": "Split", "pattern": {"String": "x"}, "behavior": "Isolated"})") + "}",
        R"({"model": )" + bpe + sequence(split("x\\\\z")) + "}",
        R"({"model": )" + bpe + sequence(R"({"type": "Whitespace"})") + "}",
        R"({"model": )" + fallback + R"(, "pre_tokenizer": {"type": "ByteLevel"}})",
        byte_level_file(R"({"vocab": {}, "continuing_subword_prefix": "##"})"),
        byte_level_file(R"({"vocab": {}, "end_of_word_suffix": "</w>"})"),
        byte_level_file(bpe, R"(, "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Lowercase"}]})"),
        byte_level_file(bpe, R"(, "normalizer": {"type": "Replace", "pattern": {"Regex": " "}, "content": "▁"})"),
        byte_level_file(bpe, R"(, "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "▁"}, )"
                             R"({"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]})"),
    };
    for (const std::string& content : general) {
        Loaded r = load_json(content);
        CHECK_EQ(content + " -> " + r.error, content + " -> ");
        CHECK(r.model && r.model->pipeline);
    }
}

TEST(loader_harmless_model_settings) {
    // Neutral values of the refused settings load.
    const std::string models[] = {
        R"({"type": "BPE", "vocab": {}, "continuing_subword_prefix": "", "end_of_word_suffix": null, "dropout": null})",
        R"({"vocab": {}, "continuing_subword_prefix": null, "end_of_word_suffix": "", "dropout": 0})",
        R"({"vocab": {}, "dropout": 0.0})",
    };
    for (const std::string& model : models) {
        Loaded r = load_json(byte_level_file(model));
        CHECK_EQ(r.error, "");
    }
}

TEST(loader_decoder_and_steps) {
    const std::string bpe = R"({"vocab": {"a": 0}})";
    const struct {
        std::string extra;
        bool strip;
    } cases[] = {
        {R"(, "normalizer": null)", false},
        {R"(, "decoder": {"type": "Strip", "content": " ", "start": 3})", true},
        {R"(, "decoder": {"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "Strip", "content": " "}]})", true},
        {R"(, "decoder": {"type": "Sequence", "decoders": [{"type": "Strip", "content": "x"}]})", false},
        {R"(, "decoder": {"type": "Strip", "content": "  "})", false},
        {R"(, "decoder": {"type": "ByteLevel"})", false},
    };
    for (const auto& c : cases) {
        Loaded r = load_json(byte_level_file(bpe, c.extra));
        CHECK_EQ(r.error, "");
        if (!r.model) continue;
        CHECK_EQ(r.model->strip_leading_space, c.strip);
        CHECK_EQ(int(r.model->normal_form), int(NormalForm::none));
    }
    // A byte-fallback model without a pre-tokenizer splits nothing.
    Loaded r = load_json(fallback_file(R"({"vocab": {"a": 0}, "byte_fallback": true})"));
    CHECK_EQ(r.error, "");
    if (r.model) {
        CHECK(r.model->byte_fallback && !r.model->byte_level);
        CHECK(r.model->split_regexes.empty() && !r.model->cjk_split);
    }
}

TEST(loader_merge_rules) {
    const std::string vocab = R"("vocab": {"a": 0, "b": 1, "ab": 2, "c": 3, "abc": 4, "b c": 5, "ab c": 6})";
    const struct {
        std::string merges;
        std::vector<MergeRule> rules;
        bool ordered;
    } cases[] = {
        {R"(["a b"])", {{0, 1, 2}}, true},
        {R"([["a", "b"]])", {{0, 1, 2}}, true},
        {R"([["a", "b c"]])", {{0, 5, 6}}, true},           // the list form may hold spaces
        {R"(["ab c", "a b"])", {{2, 3, 4}, {0, 1, 2}}, false},  // "ab" consumed before produced
        {R"(["a b", "ab c"])", {{0, 1, 2}, {2, 3, 4}}, true},
        {R"(["a b", "a b"])", {{0, 1, 2}}, true},           // a repeated pair is listed once,
        {R"(["a b", "ab c", "a b"])", {{2, 3, 4}, {0, 1, 2}}, false},  // at its last listing
        {R"([["a", "b"], ["ab", "c"], ["a", "b"], ["ab", "c"]])", {{0, 1, 2}, {2, 3, 4}}, true},
        {"[]", {}, true},
    };
    for (const auto& c : cases) {
        Loaded r = load_json(byte_level_file("{" + vocab + R"(, "merges": )" + c.merges + "}"));
        CHECK_EQ(r.error, "");
        if (!r.model) continue;
        const TokenizerModel& m = *r.model;
        CHECK_EQ(m.merges.size(), c.rules.size());
        for (size_t i = 0; i < std::min(m.merges.size(), c.rules.size()); ++i) {
            CHECK_EQ(m.merges[i].left, c.rules[i].left);
            CHECK_EQ(m.merges[i].right, c.rules[i].right);
            CHECK_EQ(m.merges[i].merged, c.rules[i].merged);
        }
        CHECK_EQ(m.merges_ordered, c.ordered);
        check_invariants(m);
    }
}

TEST(loader_merge_indexes) {
    // Ranks: 0 a+b, 1 ab+c, 2 a+c, 3 ab+b, 4 x+x (the pair (0, 0) when x is id 0).
    Loaded r = load_json(byte_level_file(
        R"({"vocab": {"x": 0, "a": 1, "b": 2, "c": 3, "ab": 4, "abc": 5, "ac": 6, "abb": 7, "xx": 8},)"
        R"( "merges": ["a b", "ab c", "a c", "ab b", "x x"]})"));
    CHECK_EQ(r.error, "");
    if (!r.model) return;
    const TokenizerModel& m = *r.model;
    const std::vector<uint32_t> first = {4, 0, kNone, kNone, 1, kNone, kNone, kNone, kNone};
    const std::vector<uint32_t> same_left = {2, 3, kNone, kNone, kNone};
    const std::vector<uint32_t> after_result = {1, kNone, kNone, kNone, kNone};
    CHECK(m.first_merge_by_left == first);
    CHECK(m.next_merge_same_left == same_left);
    CHECK(m.next_merge_after_result == after_result);
    const PairHit zero = lookup_pair(m.merge_table, 0, 0);
    CHECK_EQ(zero.rank, 4u);
    CHECK_EQ(zero.merged, 8u);
    CHECK_EQ(lookup_pair(m.merge_table, 1, 3).rank, 2u);
    CHECK_EQ(lookup_pair(m.merge_table, 3, 1).rank, kNone);
    CHECK(m.merges_ordered);

    // No merges at all: 16 empty slots.
    Loaded empty = load_json(byte_level_file(R"({"vocab": {"x": 0}})"));
    if (!empty.model) return;
    CHECK_EQ(empty.model->merge_table.slots.size(), 16u);
    CHECK_EQ(occupied(empty.model->merge_table), 0u);
    CHECK(empty.model->merges_ordered);
    CHECK_EQ(lookup_pair(empty.model->merge_table, 0, 0).rank, kNone);
}

TEST(loader_vocab_ids_and_added_tokens) {
    Loaded r = load_json(byte_level_file(
        R"({"vocab": {"a": 2, "b": 5, "d": 0, "e": 6}})",
        R"(, "added_tokens": [{"id": 2, "content": "zz"}, {"id": 9, "content": "<|end|>"},)"
        R"( {"id": 9, "content": "second"}, {"id": 12, "content": ""}])"));
    CHECK_EQ(r.error, "");
    if (!r.model) return;
    const TokenizerModel& m = *r.model;
    CHECK_EQ(m.n_vocab, 13u);  // added id 12 counts even with empty content
    check_invariants(m);
    CHECK_EQ(bytes_of(m, 0), "d");
    CHECK_EQ(bytes_of(m, 6), "e");
    CHECK_EQ(bytes_of(m, 2), "a");          // the vocabulary wins over an added token
    CHECK_EQ(bytes_of(m, 9), "<|end|>");   // the first added token wins, taken verbatim
    for (uint32_t gap : {1u, 3u, 4u, 7u, 8u, 10u, 11u, 12u}) CHECK_EQ(m.decode_spans[gap].length, 0u);
}

TEST(loader_broken_values_refused) {
    // What a torn or hand-edited file holds where an id or a rule belongs
    // refuses the file instead of becoming id 0, losing its high bits or
    // dropping the rule.
    const std::string vocab = R"("vocab": {"a": 0, "b": 1, "ab": 2})";
    const struct {
        std::string model, extra, message;
    } cases[] = {
        {R"({"vocab": {"a": 0, "b": 5.0}})", "", R"(model.vocab["b"]: 5.0 is not a token id)"},
        {R"({"vocab": {"c": -1}})", "", R"(model.vocab["c"]: -1 is not a token id)"},
        {R"({"vocab": {"d": "7"}})", "", R"(model.vocab["d"]: the string "7" is not a token id)"},
        {R"({"vocab": {"e": 4294967302}})", "", R"(model.vocab["e"]: 4294967302 is not a token id)"},
        {"{" + vocab + R"(, "merges": [["a", "b", "ignored"]]})", "", "model.merges[0]: a list is not a string"},
        {"{" + vocab + R"(, "merges": ["a b", ["a"]]})", "", "model.merges[1]: a list is not a string"},
        {"{" + vocab + R"(, "merges": ["a b", ["a", "b"]]})", "", "model.merges[1]: a list among merges written as strings"},
        {"{" + vocab + R"(, "merges": [7]})", "", "model.merges[0]: 7 is not a string"},
        {"{" + vocab + R"(, "merges": ["ab"]})", "", R"(model.merges[0]: "ab" is not two tokens separated by one space)"},
        {"{" + vocab + R"(, "merges": ["a b c"]})", "", R"(model.merges[0]: "a b c" is not two tokens)"},
        {"{" + vocab + R"(, "merges": ["x y"]})", "", R"(model.merges[0]: token "x" is not in the vocabulary)"},
        {"{" + vocab + R"(, "merges": ["b a"]})", "", R"(model.merges[0]: token "ba" is not in the vocabulary)"},
        {"{" + vocab + R"(, "merges": {}})", "", "model.merges: not a list"},
        {"{" + vocab + "}", R"(, "added_tokens": [{"id": 12, "content": 5}])", R"(added_tokens[0]: "content" 5 is not a string)"},
        {"{" + vocab + "}", R"(, "added_tokens": [{"id": 3, "content": "x"}, {"id": -3, "content": "neg"}])",
         R"(added_tokens[1]: "id" -3 is not a token id)"},
        {"{" + vocab + "}", R"(, "added_tokens": [{"content": "no id"}])", R"(added_tokens[0]: "id" is missing)"},
        {"{" + vocab + "}", R"(, "added_tokens": [{"id": 11}])", R"(added_tokens[0]: "content" is missing)"},
        {"{" + vocab + "}", R"(, "added_tokens": {"id": 11})", "added_tokens: an object is not a list"},
    };
    for (const auto& c : cases) {
        Loaded r = load_json(byte_level_file(c.model, c.extra));
        CHECK(!r.model);
        CHECK_EQ(r.error.substr(0, c.message.size()), c.message);
    }
}

TEST(loader_ids_too_large_refused) {
    const std::string cases[] = {
        R"(, "added_tokens": [{"id": 4294967295, "content": "x"}])",
        R"(, "added_tokens": [{"id": 18446744073709551615, "content": "x"}])",
    };
    for (const std::string& extra : cases) {
        Loaded r = load_json(byte_level_file(R"({"vocab": {"a": 0}})", extra));
        CHECK(!r.model);
        CHECK(r.error.starts_with("vocabulary too large: a token id of "));
    }
    Loaded r = load_json(byte_level_file(R"({"vocab": {"a": 4294967295}})"));
    CHECK(!r.model);
    CHECK_EQ(r.error, "vocabulary too large: a token id of 4294967295 or more does not fit (ids must be below 4294967295)");
}

TEST(loader_byte_level_alphabet) {
    // U+0120 is byte 32, U+0100 byte 0, U+010A byte 10, U+0143 byte 173;
    // "\n" itself is outside the alphabet and keeps its UTF-8.
    Loaded r = load_json(byte_level_file(
        R"({"vocab": {"\n": 1, "\u0120": 4, "\u0100": 5, "\u010a": 6, "\u0143": 7, "x\u00e9\u0120": 8, "\u4e00": 9, "\u0120\u0120": 3}})"));
    CHECK_EQ(r.error, "");
    if (!r.model) return;
    const TokenizerModel& m = *r.model;
    CHECK_EQ(bytes_of(m, 4), " ");
    CHECK_EQ(bytes_of(m, 5), std::string(1, '\0'));
    CHECK_EQ(bytes_of(m, 1), "\n");
    CHECK_EQ(bytes_of(m, 6), "\n");
    CHECK_EQ(bytes_of(m, 7), "\xAD");
    CHECK_EQ(bytes_of(m, 8), "x\xE9 ");
    CHECK_EQ(bytes_of(m, 9), "\xE4\xB8\x80");
    CHECK_EQ(m.byte_ids[32], 4);
    CHECK_EQ(m.byte_ids[0], 5);
    CHECK_EQ(m.byte_ids[10], 6);  // the alphabet spelling beats the lower id 1
    CHECK_EQ(m.byte_ids[173], 7);
    CHECK_EQ(m.byte_ids['x'], -1);
    for (uint32_t id : m.ascii_ids) CHECK_EQ(id, kNone);
    CHECK(m.char_ids.slots.empty() || lookup_char(m, 0x4e00) == kNone);
}

TEST(loader_byte_fallback_notation) {
    Loaded r = load_json(fallback_file(
        R"({"byte_fallback": true, "vocab": {"<0x0A>": 3, "<0x+A>": 4, "\u2581the": 5, "<0xZZ>": 6, "<0x41>": 7,)"
        R"( "A": 8, "\u2581": 9, "\u00e9": 10, "<0x-1>": 11, "<0x0a>": 12, "<0x0A> ": 13, "\u2581\u2581x\u2581": 14}})"));
    CHECK_EQ(r.error, "");
    if (!r.model) return;
    const TokenizerModel& m = *r.model;
    check_invariants(m);
    CHECK_EQ(bytes_of(m, 3), "\n");
    CHECK_EQ(bytes_of(m, 4), "\n");
    CHECK_EQ(bytes_of(m, 12), "\n");
    CHECK_EQ(bytes_of(m, 5), " the");
    CHECK_EQ(bytes_of(m, 6), "<0xZZ>");
    CHECK_EQ(bytes_of(m, 11), "<0x-1>");
    CHECK_EQ(bytes_of(m, 13), "<0x0A> ");
    CHECK_EQ(bytes_of(m, 14), "  x ");
    CHECK_EQ(m.byte_ids['\n'], 3);
    CHECK_EQ(m.byte_ids['A'], 7);  // the byte token precedes the character token
    CHECK_EQ(m.byte_ids[' '], 9);
    CHECK_EQ(m.ascii_ids['A'], 8u);
    CHECK_EQ(m.ascii_ids['B'], kNone);
    CHECK_EQ(lookup_char(m, 0x2581), 9u);
    CHECK_EQ(lookup_char(m, 0xe9), 10u);
    CHECK_EQ(lookup_char(m, 0xea), kNone);
}

TEST(loader_piece_ids) {
    // "ab" is id 3 and "\u0100" (byte 0) twice: the lower id wins.
    const std::string model =
        R"({"vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4, "bc": 5, "\u0100": 6, "\u0000": 7},)"
        R"( "merges": ["b c", "a bc"], "ignore_merges": %s})";
    for (bool ignore : {false, true}) {
        std::string text = model;
        text.replace(text.find("%s"), 2, ignore ? "true" : "false");
        Loaded r = load_json(byte_level_file(text));
        CHECK_EQ(r.error, "");
        if (!r.model) continue;
        const TokenizerModel& m = *r.model;
        CHECK_EQ(m.has_piece_ids, ignore);
        check_invariants(m);
        if (!ignore) continue;
        CHECK_EQ(lookup_piece(m, "ab"), 3u);
        CHECK_EQ(lookup_piece(m, "abc"), 4u);  // whole, though the merges never make it
        CHECK_EQ(lookup_piece(m, std::string(1, '\0')), 6u);
        CHECK_EQ(lookup_piece(m, "ba"), kNone);
        CHECK_EQ(lookup_piece(m, ""), kNone);
    }
}

namespace {

// The direct table's bounds as the rules alone give them, against the
// loaded table's, which may come from the tokens' spelling.
bool same_first_round(const TokenizerModel& m) {
    MergeTable by_rules;
    build_merge_table(m.merges, m.byte_fallback, by_rules);
    return by_rules.first_round == m.merge_table.first_round && by_rules.small.size() == m.merge_table.small.size() &&
           (by_rules.small.empty() || std::memcmp(by_rules.small.data(), m.merge_table.small.data(),
                                                  by_rules.small.size() * sizeof(SmallPair)) == 0);
}

// The characters of the byte-level alphabet, byte by byte.
std::vector<std::string> byte_alphabet_chars() {
    std::vector<std::string> chars(256);
    uint32_t beyond = 256;
    for (uint32_t b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
        const uint32_t c = printable ? b : beyond++;
        chars[b] = c < 128 ? std::string(1, char(c)) : std::string{char(0xC0 | c >> 6), char(0x80 | (c & 63))};
        if (c == '"' || c == '\\') chars[b].insert(0, "\\");
    }
    return chars;
}

}  // namespace

TEST(loader_first_round_from_spelling_on_shared_models) {
    const char* const names[] = {"llama3", "qwen3",  "deepseek_v3", "claude", "llama2",     "phi3", "gpt2",
                                 "smollm2", "olmo2", "gpt35turbo",  "falcon", "clip",       "xtts"};
    for (const char* name : names) {
        std::string error;
        const auto m = load(shared_model(name), error);
        CHECK_EQ(error, "");
        if (m && !same_first_round(*m)) harness::fail(__FILE__, __LINE__, name);
    }
}

// Random byte-level files over a few letters, with what keeps the spelling
// from deciding the bounds mixed in: rules out of order, a part made by no
// rule, a key naming the id of another, a token of several bytes below id
// 256 in a rule, a byte spelled twice, byte tokens past id 255.
TEST(loader_first_round_from_spelling_on_random_rules) {
    const std::vector<std::string> alphabet = byte_alphabet_chars();
    std::mt19937_64 rng(17);
    size_t with_round = 0;
    for (int round = 0; round < 300; ++round) {
        const unsigned faults = unsigned(rng());
        std::vector<std::string> keys;  // by id
        if (faults & 1) keys = {"<s>", "</s>", "<pad>"};
        for (const std::string& c : alphabet) keys.push_back(c);
        if (faults & 2) keys.push_back("\\u0000");  // byte 0 outside the alphabet: a second spelling of it
        std::map<std::string, uint32_t> ids;
        for (uint32_t id = 0; id < keys.size(); ++id) ids.emplace(keys[id], id);
        std::vector<std::string> pool = {"a", "b", "c", "d"};
        if (faults & 2) pool.insert(pool.end(), {"\\u0000", alphabet[0]});
        if (faults & 4) {
            keys.push_back("ba");  // made by no rule, yet a part
            ids.emplace("ba", uint32_t(keys.size() - 1));
            pool.push_back("ba");
        }
        if ((faults & 9) == 9) pool.push_back("</s>");
        std::vector<std::string> merges;
        std::set<std::string> listed;
        const size_t n_rules = 5 + rng() % 60;
        for (size_t tries = 0; merges.size() < n_rules && tries < 1000; ++tries) {
            const std::string& l = pool[rng() % pool.size()];
            const std::string& r = pool[rng() % pool.size()];
            const std::string rule = "[\"" + l + "\", \"" + r + "\"]";
            if (!listed.insert(rule).second) continue;
            merges.push_back(rule);
            if (ids.emplace(l + r, uint32_t(keys.size())).second) {
                keys.push_back(l + r);
                pool.push_back(l + r);
            }
        }
        if (faults & 16) std::shuffle(merges.begin(), merges.end(), rng);
        std::string vocab;
        for (uint32_t id = 0; id < keys.size(); ++id) vocab += (id ? ", \"" : "\"") + keys[id] + "\": " + std::to_string(id);
        if (faults & 32) {
            const std::string& named = pool[pool.size() / 2 + rng() % (pool.size() - pool.size() / 2)];
            vocab += ", \"" + named + "x\": " + std::to_string(ids[named]);
        }
        std::string list;
        for (const std::string& rule : merges) list += (list.empty() ? "" : ", ") + rule;
        Loaded r = load_json(byte_level_file("{\"vocab\": {" + vocab + "}, \"merges\": [" + list + "]}"));
        CHECK_EQ(r.error, "");
        if (!r.model) continue;
        with_round += r.model->merge_table.first_round;
        if (!same_first_round(*r.model)) harness::fail(__FILE__, __LINE__, "round " + std::to_string(round));
    }
    CHECK(with_round > 100);
}
