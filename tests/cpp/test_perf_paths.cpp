// The encode path's shortcuts give what plain merging gives: the whole-piece
// table on tokens that share their first eight bytes, and tokens that merging
// never rebuilds.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encode.h"
#include "harness.h"
#include "loader.h"

using namespace vantrel;

namespace {

using Ids = std::vector<uint32_t>;

std::unique_ptr<TokenizerModel> load_json(const std::string& json) {
    char path[] = "/tmp/vantrel_perf_XXXXXX";
    const int fd = mkstemp(path);
    CHECK(write(fd, json.data(), json.size()) == ssize_t(json.size()));
    close(fd);
    std::string error;
    std::unique_ptr<TokenizerModel> m = load(path, error);
    unlink(path);
    CHECK_EQ(error, "");
    return m;
}

std::unique_ptr<TokenizerModel> load_model_body(const std::string& body) {
    return load_json(R"({"added_tokens":[],"normalizer":null,"decoder":null,)"
                     R"("pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"use_regex":true},)"
                     R"("model":{"type":"BPE",)" + body + "}}");
}

// Letters a..k are ids 0..10; merges build the prefixes of "abcdefghij" left
// to right (ab = 11 ... abcdefghij = 19), then abcdefghik = 20.  The vocabulary
// also holds abcdefghjj (21), the lone "jj" (22) and "ba" (23), which no merge
// makes.
std::unique_ptr<TokenizerModel> prefix_model() {
    std::string vocab, merges;
    const std::string letters = "abcdefghijk";
    for (size_t i = 0; i < letters.size(); ++i)
        vocab += "\"" + letters.substr(i, 1) + "\":" + std::to_string(i) + ",";
    for (size_t len = 2; len <= 10; ++len) {
        vocab += "\"" + letters.substr(0, len) + "\":" + std::to_string(9 + len) + ",";
        merges += "\"" + letters.substr(0, len - 1) + " " + letters.substr(len - 1, 1) + "\",";
    }
    vocab += R"("abcdefghik":20,"abcdefghjj":21,"jj":22,"ba":23)";
    merges += R"("abcdefghi k")";
    return load_model_body("\"vocab\":{" + vocab + "},\"merges\":[" + merges + "]");
}

}  // namespace

TEST(whole_piece_table_matches_merging) {
    const auto m = prefix_model();
    if (!m) return;
    const std::pair<std::string, Ids> cases[] = {
        {"abcdefghij", {19}},
        {"abcdefghik", {20}},
        {"abcdefghjj", {17, 9, 9}},  // a token, but merging stops at abcdefgh
        {"jj", {9, 9}},
        {"ba", {1, 0}},
        {"abcdefgh", {17}},
        {"a", {0}},
        {"abcdefghijk", {19, 10}},  // a longer piece with a known head
    };
    for (const auto& [text, want] : cases) {
        for (MergeMode mode : {MergeMode::auto_, MergeMode::stream, MergeMode::scan}) {
            const Ids got = encode_ordinary_ids(*m, text, mode, true);
            if (got != want) harness::fail(__FILE__, __LINE__, "encode " + text);
        }
        MergeScratch merged;
        encode_piece_merged(*m, merged, text, MergeMode::auto_);
        CHECK(merged.output == want);
    }
}

// Runs of blanks after a line end that the vocabulary spells as several
// tokens are whole-table keys of their own (the GPT-2 split cuts a line end
// and all but the last space of an indent into one piece); the pieces give
// what merging gives in every mode.  Ċ is "\n", Ġ a space and ĉ a tab in the
// byte-level alphabet; "\r" has no token and is dropped; "ĊĠ" is a token
// that no merge makes.
TEST(blank_runs_of_several_tokens_match_merging) {
    const auto m = load_model_body(R"("vocab":{"Ċ":0,"Ġ":1,"ĠĠ":2,"ĠĠĠĠ":3,"a":4,"Ġa":5,"ĉ":6,"ĊĠ":7},)"
                                   R"("merges":["Ġ Ġ","ĠĠ ĠĠ","Ġ a"])");
    if (!m) return;
    const std::pair<std::string, Ids> several[] = {
        {"\n   ", {0, 2, 1}}, {"\n    ", {0, 3}}, {"\n\n  ", {0, 0, 2}},
        {"\n\t\t", {0, 6, 6}}, {"\r\n ", {0, 1}}, {"\n ", {0, 1}},
    };
    for (const auto& [key, ids] : several) {
        CHECK(probe_whole(*m, hash_piece(key)) >= kSeveral);
        CHECK_EQ(lookup_whole(*m, key), kNone);
        CHECK(encode_ordinary_ids(*m, key, MergeMode::auto_, true) == ids);
    }
    CHECK_EQ(lookup_whole(*m, "    "), 3u);
    const std::pair<std::string, Ids> cases[] = {
        {"a\n    a", {4, 0, 2, 1, 5}}, {"a\n     a", {4, 0, 3, 5}}, {"a\n a", {4, 0, 5}},
        {"a\n\n  ", {4, 0, 0, 2}},   {"a\n\t\t\ta", {4, 0, 6, 6, 6, 4}}, {"a\r\n  a", {4, 0, 1, 5}},
    };
    for (const auto& [text, want] : cases)
        for (MergeMode mode : {MergeMode::auto_, MergeMode::stream, MergeMode::scan})
            if (encode_ordinary_ids(*m, text, mode, true) != want) harness::fail(__FILE__, __LINE__, "encode " + text);
}

// A whole-table slot holds a key's first 24 bytes; keys with the same length,
// first eight and last eight bytes share a hash, so only the bytes between
// tell them apart: bytes 8 to 15, 16 to 23, or those beyond the slot.
// (ignore_merges: every token is whole, and a piece that is none falls back
// to its bytes.)
TEST(whole_piece_table_tells_apart_long_keys) {
    const std::string a8(8, 'a'), a16(16, 'a'), a24(24, 'a');
    const std::string tokens[] = {a8 + "b" + a8, a8 + "c" + a8, a16 + "bb" + a8, a16 + "cc" + a8,
                                  a24 + "b" + a16, a24 + "c" + a16};
    const std::string others[] = {a8 + "d" + a8, a16 + "bc" + a8, a16 + "dd" + a8, a24 + "d" + a16, a24 + a16};
    std::string vocab = R"("a":0,"b":1,"c":2,"d":3)";
    for (size_t i = 0; i < std::size(tokens); ++i) vocab += ",\"" + tokens[i] + "\":" + std::to_string(10 + i);
    const auto m = load_model_body("\"ignore_merges\":true,\"vocab\":{" + vocab + "},\"merges\":[]");
    if (!m) return;
    for (size_t i = 0; i < std::size(tokens); ++i)
        CHECK((encode_ordinary_ids(*m, tokens[i], MergeMode::auto_, true) == Ids{uint32_t(10 + i)}));
    for (const std::string& other : others) {
        Ids bytes;
        for (const char c : other) bytes.push_back(uint32_t(c - 'a'));
        CHECK(encode_ordinary_ids(*m, other, MergeMode::auto_, true) == bytes);
    }
}

// A byte-fallback token is in the whole-piece table under its metaspace
// spelling, and only when merging that spelling rebuilds it: "▁ab" is a
// token that the merges never make ("▁ a" comes first), so " ab" is
// [▁a, b] however the table is asked.
TEST(whole_piece_table_of_byte_fallback_matches_merging) {
    char path[] = "/tmp/vantrel_perf_XXXXXX";
    const int fd = mkstemp(path);
    const std::string json =
        R"({"added_tokens":[],"pre_tokenizer":null,"decoder":null,"normalizer":{"type":"Sequence",)"
        R"("normalizers":[{"type":"Prepend","prepend":"▁"},{"type":"Replace","pattern":{"String":" "},"content":"▁"}]},)"
        R"("model":{"type":"BPE","byte_fallback":true,"vocab":{"▁":0,"a":1,"b":2,"▁a":3,"▁ab":4,"ab":5,"é":6,"▁é":7},)"
        R"("merges":["▁ a","a b","▁ é"]}})";
    CHECK(write(fd, json.data(), json.size()) == ssize_t(json.size()));
    close(fd);
    std::string error;
    const auto m = load(path, error);
    unlink(path);
    CHECK_EQ(error, "");
    if (!m) return;
    const std::pair<std::string, uint32_t> keys[] = {{"▁a", 3}, {"▁é", 7}, {"ab", 5}, {"▁ab", kNone}, {" a", kNone}};
    for (const auto& [key, id] : keys) CHECK_EQ(lookup_whole(*m, key), id);
    const std::pair<std::string, Ids> cases[] = {
        {"a", {3}}, {"ab", {3, 2}}, {"é b ab", {7, 0, 2, 3, 2}}, {"", {}},
    };
    for (const auto& [text, want] : cases)
        for (MergeMode mode : {MergeMode::auto_, MergeMode::stream, MergeMode::scan})
            if (encode_ordinary_ids(*m, text, mode, true) != want) harness::fail(__FILE__, __LINE__, "encode " + text);
}

// The probe has no test for a table that was not built: a model without
// whole-piece keys must still answer every piece, short, long or past a
// slot's bytes, with kNone instead of reading an empty table.
TEST(whole_piece_table_not_built_answers_none) {
    const TokenizerModel m;
    for (const std::string& key : {std::string("a"), std::string("hello"), std::string(24, 'k'), std::string(40, 'x')}) {
        CHECK_EQ(probe_whole(m, hash_piece(key)), kNone);
        CHECK_EQ(lookup_whole(m, key), kNone);
    }
}

// The encoding loop hashes pieces with loads that reach past them into the
// text; a key that came out otherwise than the table's would only ever miss
// the table, which no comparison of ids would notice.
TEST(hash_piece_in_text_is_hash_piece) {
    const std::string text = "It's 1 short\xC3\xA9 text, then   some_much_longer_identifiers_than_eight bytes.";
    for (size_t start = 0; start < text.size(); ++start) {
        for (size_t end = start + 1; end <= text.size() && end <= start + 40; ++end) {
            const HashedPiece want = hash_piece(std::string_view(text).substr(start, end - start));
            HashedPiece got;
            hash_piece_in(text, start, end, got);
            if (got.bytes != want.bytes || !std::equal(got.words, got.words + kWholeWords, want.words) ||
                got.hash != want.hash)
                harness::fail(__FILE__, __LINE__,
                              "piece [" + std::to_string(start) + ", " + std::to_string(end) + ")");
        }
    }
}

// A hash that spreads text keys badly costs every piece longer probes and
// changes no id.  At half full, linear probing with a well-spread hash puts
// a key 0.5 slots past its home on average (the shared models: 0.2 to 0.5).
TEST(whole_piece_table_spreads_keys_of_shared_models) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) return harness::skip("no shared data");
    for (const char* name : {"llama3", "qwen3", "llama2", "claude", "gpt2"}) {
        std::string error;
        const auto m = load(dir + "/models/" + name + ".json", error);
        CHECK_EQ(error, "");
        if (!m) continue;
        const WholeTable& t = m->whole_ids;
        size_t keys = 0, displaced = 0;
        for (size_t i = 0; i < t.slots.size(); ++i) {
            const WholeSlot& s = t.slots[i];
            if (s.id == kNone) continue;
            // The key's bytes: those the slot keeps, the rest from the token.
            std::string key(reinterpret_cast<const char*>(s.words), std::min<size_t>(s.length, sizeof s.words));
            if (s.length > key.size())
                key.assign(reinterpret_cast<const char*>(m->decode_bytes.data()) + m->decode_spans[s.id].offset,
                           s.length);
            displaced += (i - (hash_piece(key).hash & t.mask)) & t.mask;
            ++keys;
        }
        CHECK(keys > 0);
        if (double(displaced) > 0.6 * double(keys))
            harness::fail(__FILE__, __LINE__, std::string(name) + ": mean probe " + std::to_string(double(displaced) / keys));
    }
}

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The streaming merger skips the rules a left token would fail one by one;
// it must still agree with scan-and-merge on long pieces of a real monotonic
// table: runs of one character, and long letter runs cut from the corpora.
TEST(stream_merger_matches_scan_on_long_pieces) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) return harness::skip("no shared data");
    std::string error;
    const auto m = load(dir + "/models/qwen3.json", error);
    CHECK_EQ(error, "");
    if (!m || !m->merges_ordered) return;
    std::vector<std::string> texts = {std::string(3000, 'a'), std::string(2000, ' '), std::string(1000, '^'),
                                      std::string(700, 'x') + std::string(700, 'y')};
    for (const char* corpus : {"man_zh_CN", "man_ja", "en_brown"}) {
        std::string t = read_text(dir + "/corpus/" + corpus + ".txt");
        size_t cut = std::min<size_t>(t.size(), 60000);
        while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) ++cut;  // whole characters
        t.resize(cut);
        std::string letters;
        for (const char c : t)
            if (c != ' ' && c != '\n' && c != '.' && c != ',') letters += c;
        texts.push_back(t);
        texts.push_back(letters);
    }
    for (const std::string& text : texts) {
        const Ids scan = encode_ordinary_ids(*m, text, MergeMode::scan, true);
        CHECK(encode_ordinary_ids(*m, text, MergeMode::stream, true) == scan);
        CHECK(encode_ordinary_ids(*m, text, MergeMode::auto_, true) == scan);
    }
}

namespace {

// The canonical ids of a byte-level piece: its bytes, merged by the heap
// variant with no shortcut.
Ids canonical_piece(const TokenizerModel& m, const std::string& piece) {
    MergeScratch s;
    for (const char c : piece) s.symbols.push_back(uint32_t(m.byte_ids[uint8_t(c)]));
    if (s.symbols.size() < 2) return s.symbols;
    canonical_merge_heap(m, s);
    return s.output;
}

std::string slot_bytes(uint32_t key) {
    std::string out;
    for (; key != 0; key >>= 8) out += char(key & 0xFF);
    return out;
}

}  // namespace

// Pieces that start from whole characters must merge to what their bytes
// merge to.  Every character of the table, between neighbours of every kind
// (characters of the table, ASCII, other multi-byte characters, the piece's
// own ends), on real monotonic and non-monotonic tables.
TEST(whole_characters_merge_as_their_bytes) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) return harness::skip("no shared data");
    for (const char* name : {"llama3", "qwen3", "deepseek_v3", "claude"}) {
        std::string error;
        const auto m = load(dir + "/models/" + name + ".json", error);
        CHECK_EQ(error, "");
        if (!m) continue;
        std::vector<std::string> table;
        for (const CharMergeSlot& s : m->char_merges.slots)
            if (s.key != 0) table.push_back(slot_bytes(s.key));
        if (table.empty()) harness::fail(__FILE__, __LINE__, std::string(name) + ": no whole characters");
        const std::vector<std::string> others = {" ", "a", "Z", "7", "'", "\n", "é", "ß", "д", "–", "。",
                                                 "の", "中", "한", "\xF0\x9F\x98\x80", "\xE2\x96\x81", "\xC3\x80"};
        uint64_t state = 0x9E3779B97F4A7C15ull;
        const auto next = [&](size_t n) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            return size_t(state % n);
        };
        for (size_t i = 0; i < table.size(); ++i) {
            // Each character once in a short random context, beside others of
            // the table and the fixed neighbours.
            for (int round = 0; round < 3; ++round) {
                std::string piece;
                const size_t before = next(3), after = next(3);
                for (size_t k = 0; k < before; ++k) piece += next(2) ? table[next(table.size())] : others[next(others.size())];
                piece += table[i];
                for (size_t k = 0; k < after; ++k) piece += next(2) ? table[next(table.size())] : others[next(others.size())];
                MergeScratch got;
                encode_piece_merged(*m, got, piece, MergeMode::auto_);
                if (got.output != canonical_piece(*m, piece))
                    harness::fail(__FILE__, __LINE__, std::string(name) + ": piece " + piece);
            }
        }
    }
}

namespace {

// Every token of a model whose whole-piece table is judged (not
// ignore_merges, no general pipeline) is a key of it exactly when a plain
// merger rebuilds the token from its own text; byte-fallback keys are the
// metaspace spellings, up to a slot's bytes.
void check_whole_table_is_merging(const TokenizerModel& m, const std::string& name) {
    if (m.pipeline || (m.has_piece_ids && !m.byte_fallback)) return;
    MergeScratch s;
    std::string key;
    size_t wrong = 0, whole = 0;
    for (uint32_t id = 0; id < m.n_vocab; ++id) {
        const DecodeSpan span = m.decode_spans[id];
        const std::string bytes(reinterpret_cast<const char*>(m.decode_bytes.data()) + span.offset, span.length);
        if (bytes.empty()) continue;
        key.clear();
        for (const char c : bytes) key += m.byte_fallback && c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c);
        s.output.clear();
        if (m.byte_fallback) merge_fallback_piece(m, s, key, MergeMode::scan);
        else encode_piece_merged(m, s, key, MergeMode::scan);
        const bool itself = s.output == Ids{id} && !(m.byte_fallback && key.size() > 8 * kWholeWords);
        whole += itself;
        if ((lookup_whole(m, key) == id) != itself && wrong++ < 5)
            harness::fail(__FILE__, __LINE__, name + ": token " + std::to_string(id) + " (" + key + ")");
    }
    CHECK(whole > 0);
}

// A model of the letters a..d whose rules join random earlier tokens, so
// that rules meet inside and across each other's texts, ties of one rule on
// both sides included.  Byte-level models get all 256 bytes in the
// alphabet, the letters among them; byte-fallback ones spell spaces as
// U+2581 and know only the letters and it.
std::unique_ptr<TokenizerModel> random_rules_model(uint64_t seed, bool byte_fallback) {
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    const auto next = [&](size_t n) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return size_t(state % n);
    };
    std::vector<std::string> tokens;
    if (byte_fallback) {
        tokens = {"a", "b", "c", "d", "\xE2\x96\x81"};
    } else {
        // The byte-level alphabet: printable Latin-1 stands for itself, the
        // other bytes take U+0100 on in order.
        int other = 256;
        for (int b = 0; b < 256; ++b) {
            const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            const int c = self ? b : other++;
            std::string u;
            if (c < 0x80) u += char(c);
            else u += char(0xC0 | (c >> 6)), u += char(0x80 | (c & 0x3F));
            tokens.push_back(u);
        }
    }
    const size_t base = byte_fallback ? 0 : 'a';  // where the letters are
    const size_t letters = byte_fallback ? 5 : 4;
    std::vector<size_t> usable;
    for (size_t i = 0; i < letters; ++i) usable.push_back(base + i);
    const auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    std::string merges;
    std::vector<std::string> seen;
    for (int rule = 0; rule < 60; ++rule) {
        const std::string& left = tokens[usable[next(usable.size())]];
        const std::string& right = tokens[usable[next(usable.size())]];
        const std::string pair = left + " " + right;
        if (std::find(seen.begin(), seen.end(), pair) != seen.end() || left.size() + right.size() > 12) continue;
        seen.push_back(pair);
        merges += (merges.empty() ? "" : ",") + quoted(pair);
        const std::string joined = left + right;
        if (std::find(tokens.begin(), tokens.end(), joined) == tokens.end()) {
            usable.push_back(tokens.size());
            tokens.push_back(joined);
        }
    }
    std::string vocab;
    for (size_t i = 0; i < tokens.size(); ++i) vocab += (i ? "," : "") + quoted(tokens[i]) + ":" + std::to_string(i);
    if (!byte_fallback) return load_model_body("\"vocab\":{" + vocab + "},\"merges\":[" + merges + "]");
    return load_json(R"({"added_tokens":[],"pre_tokenizer":null,"decoder":null,"normalizer":{"type":"Replace",)"
                     R"("pattern":{"String":" "},"content":"▁"},"model":{"type":"BPE","byte_fallback":true,"vocab":{)" +
                     vocab + "},\"merges\":[" + merges + "]}}");
}

}  // namespace

// The load decides which tokens merge back into themselves from the rules,
// not by merging each: on random rule sets it must agree with merging.
TEST(whole_piece_table_of_random_rules_matches_merging) {
    for (const bool byte_fallback : {false, true})
        for (uint64_t seed = 1; seed <= 300; ++seed) {
            const auto m = random_rules_model(seed, byte_fallback);
            if (m) check_whole_table_is_merging(*m, (byte_fallback ? "fallback seed " : "seed ") + std::to_string(seed));
        }
}

TEST(whole_piece_table_of_shared_models_matches_merging) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) return harness::skip("no shared data");
    for (const char* name : {"llama2", "phi3", "qwen3", "gpt2", "claude", "deepseek_v3", "smollm2"}) {
        std::string error;
        const auto m = load(dir + "/models/" + name + ".json", error);
        CHECK_EQ(error, "");
        if (m) check_whole_table_is_merging(*m, name);
    }
}
