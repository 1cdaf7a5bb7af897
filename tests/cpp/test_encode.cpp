// The ordinary encode driver, byte fallback and offsets, on tiny models and
// on the shared models (against reference ids from tools/reference_ids.py).
#include <unistd.h>

#include <cstdio>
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
using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

std::unique_ptr<TokenizerModel> load_file(const std::string& path) {
    std::string error;
    std::unique_ptr<TokenizerModel> m = load(path, error);
    if (!m) harness::fail(__FILE__, __LINE__, "load " + path + ": " + error);
    return m;
}

// Loads a tokenizer.json given as text; `model` is the model section's body.
std::unique_ptr<TokenizerModel> load_text(const std::string& normalizer,
                                          const std::string& pre_tokenizer,
                                          const std::string& model) {
    char path[] = "/tmp/vantrel_encode_XXXXXX";
    const int fd = mkstemp(path);
    const std::string json = "{\"added_tokens\":[],\"normalizer\":" + normalizer +
                             ",\"pre_tokenizer\":" + pre_tokenizer +
                             ",\"decoder\":null,\"model\":{\"type\":\"BPE\"," + model + "}}";
    CHECK(write(fd, json.data(), json.size()) == ssize_t(json.size()));
    close(fd);
    std::unique_ptr<TokenizerModel> m = load_file(path);
    unlink(path);
    return m;
}

Ids encode(const TokenizerModel& m, std::string_view text, MergeMode mode = MergeMode::auto_,
           bool with_prefix = true) {
    return encode_ordinary_ids(m, text, mode, with_prefix);
}

const char* kByteLevel = R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})";

// Byte-level letters a b c, é as the bytes Ã (C3) and © (A9), and merges
// where one token ends inside é.
std::unique_ptr<TokenizerModel> byte_level_model(const std::string& normalizer, bool ignore_merges,
                                                 const std::string& merges) {
    return load_text(normalizer, kByteLevel,
                     std::string("\"ignore_merges\":") + (ignore_merges ? "true" : "false") +
                         R"(,"vocab":{"a":0,"b":1,"c":2,"Ã":3,"©":4,"aÃ":5,"Ã©":6,"ab":7,"abc":8,"Ġ":9,"bc":10},)"
                         R"("merges":)" + merges);
}

}  // namespace

// Fallback model without a pre-tokenizer: the metaspace cut alone decides
// the pieces, which the tokens a▁ and ▁a would otherwise straddle.
TEST(encode_fallback_pieces_and_byte_tokens) {
    const auto m = load_text(
        R"({"type":"Sequence","normalizers":[{"type":"Replace","pattern":{"String":" "},"content":"▁"}]})",
        "null",
        R"("byte_fallback":true,"vocab":{"<s>":0,"</s>":1,"x":2,"▁":3,"a":4,"b":5,"a▁":6,"▁▁":7,"▁a":8,)"
        R"("é":9,"<0xE4>":10,"<0xB8>":11,"<0xE4><0xB8>":12,"<0xC3>":13,"<0xAD>":14},)"
        R"("merges":["a ▁","▁ ▁","▁ a","<0xE4> <0xB8>"])");
    if (!m) return;
    // The merge "a ▁" joins across a space, so the loader cuts nowhere.
    CHECK(m->metaspace_cut == MetaspaceCut::whole);
    m->metaspace_cut = MetaspaceCut::runs;
    // pieces a | ▁▁a中ö | ▁é; 中 is E4 B8 AD whose first two bytes merge; ö
    // is C3 B6 and <0xB6> is missing, so ö vanishes whole.
    CHECK((encode(*m, "a  a中ö é") == Ids{4, 7, 4, 12, 14, 3, 9}));
    CHECK((encode(*m, "a ") == Ids{4, 3}));
    CHECK((encode(*m, "  ") == Ids{7}));
    CHECK(encode(*m, "").empty());
    for (MergeMode mode : {MergeMode::stream, MergeMode::scan})
        CHECK((encode(*m, "a  a中ö é", mode) == Ids{4, 7, 4, 12, 14, 3, 9}));
    // cut before each U+2581: a | ▁ | ▁a中ö | ▁é; no cut: a▁ and ▁a form
    const std::pair<MetaspaceCut, Ids> cuts[] = {
        {MetaspaceCut::every, {4, 3, 8, 12, 14, 3, 9}},
        {MetaspaceCut::whole, {6, 8, 12, 14, 3, 9}},
    };
    for (const auto& [cut, want] : cuts) {
        m->metaspace_cut = cut;
        CHECK(encode(*m, "a  a中ö é") == want);
    }
    // a piece cut inside a character keeps to its own bytes
    MergeScratch s;
    encode_fallback_piece(*m, s, "a\xE4\xB8", MergeMode::auto_);
    CHECK((s.output == Ids{4, 12}));
}

TEST(encode_ignore_merges_takes_whole_piece) {
    // merges would give [ab, c]; abc itself is a token
    const char* merges = R"(["a b","b c","Ã ©"])";
    const auto whole = byte_level_model("null", true, merges);
    const auto merged = byte_level_model("null", false, merges);
    if (!whole || !merged) return;
    CHECK((encode(*whole, "abc") == Ids{8}));
    CHECK((encode(*merged, "abc") == Ids{7, 2}));
    Ids ids;
    Spans spans;
    encode_with_offsets(*whole, "abc é", ids, spans);
    CHECK((ids == Ids{8, 9, 6}));
    CHECK((spans == Spans{{0, 3}, {3, 4}, {4, 6}}));
}

TEST(encode_offsets_are_byte_spans) {
    const auto m = byte_level_model("null", false, R"(["a Ã","Ã ©","a b"])");
    if (!m) return;
    Ids ids;
    Spans spans;
    encode_with_offsets(*m, "", ids, spans);
    CHECK(ids.empty() && spans.empty());
    encode_with_offsets(*m, "é", ids, spans);
    CHECK((ids == Ids{6}));
    CHECK((spans == Spans{{0, 2}}));
    // aÃ ends inside é; the byte 0xB6 of ö has no token and no span
    encode_with_offsets(*m, "aéab aö", ids, spans);
    CHECK((ids == Ids{5, 4, 7, 9, 5}));
    CHECK((spans == Spans{{0, 2}, {2, 3}, {3, 5}, {5, 6}, {6, 8}}));
    CHECK(ids == encode(*m, "aéab aö"));
}

TEST(encode_offsets_refusals) {
    const std::string bytelevel =
        "encode_with_offsets is only available for ByteLevel models (byte_fallback/SentencePiece "
        "transform the text, so offsets wouldn't map to the original)";
    const auto fallback = load_text("null", "null", R"("byte_fallback":true,"vocab":{"a":0},"merges":[])");
    const auto nfc = byte_level_model(R"({"type":"NFC"})", false, R"(["Ã ©"])");
    const auto unordered = byte_level_model("null", false, R"(["ab c","a b"])");
    if (!fallback || !nfc || !unordered) return;
    CHECK(offsets_refusal(*fallback, "") == bytelevel);
    CHECK(!offsets_refusal(*nfc, "é").has_value());
    CHECK(offsets_refusal(*nfc, "e\u0301") ==
          "encode_with_offsets: input is not already normalized and this model applies a Unicode "
          "normalizer; byte offsets into the original text are undefined (normalize the text first)");
    CHECK(offsets_refusal(*unordered, "abc") ==
          "encode_with_offsets: this model's merge table is non-monotonic and requires the canonical "
          "merger, which the offset path does not implement; offsets would not match encode() "
          "(encode/decode are unaffected)");
    CHECK((encode(*unordered, "abc") == Ids{8}));
}

namespace {

struct Reference {
    std::string text;
    Ids ids;
};

// Records written by tools/reference_ids.py.
std::vector<Reference> read_reference(const std::string& path) {
    std::vector<Reference> out;
    std::ifstream in(path, std::ios::binary);
    size_t bytes, count;
    while (in >> bytes >> count) {
        in.get();
        Reference r;
        r.text.resize(bytes);
        in.read(r.text.data(), std::streamsize(bytes));
        r.ids.resize(count);
        for (uint32_t& id : r.ids) in >> id;
        out.push_back(std::move(r));
    }
    return out;
}

void check_model(const std::string& name) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) harness::skip("no shared test data");
    const std::vector<Reference> refs = read_reference(dir + "/reference/" + name + ".ids");
    if (refs.empty()) harness::skip("run tools/reference_ids.py for reference ids");
    const auto m = load_file(dir + "/models/" + name + ".json");
    if (!m) return;
    CHECK(encode(*m, "").empty());
    size_t offsets_checked = 0;
    for (const Reference& r : refs) {
        const Ids ids = encode(*m, r.text);
        if (ids != r.ids) {
            harness::fail(__FILE__, __LINE__, name + ": ids differ on \"" + r.text.substr(0, 60) + "\"");
            continue;
        }
        if (m->merges_ordered) {
            CHECK(encode(*m, r.text, MergeMode::stream) == ids);
            CHECK(encode(*m, r.text, MergeMode::scan) == ids);
        }
        if (offsets_refusal(*m, r.text)) continue;
        Ids oids;
        Spans spans;
        encode_with_offsets(*m, r.text, oids, spans);
        CHECK(oids == ids);
        CHECK_EQ(spans.size(), oids.size());
        uint64_t at = 0;
        for (const auto& [start, end] : spans) {
            CHECK(start == at && end > start);
            at = end;
        }
        CHECK_EQ(at, r.text.size());
        ++offsets_checked;
    }
    std::fprintf(stderr, "  %zu texts, %zu with offsets\n", refs.size(), offsets_checked);
}

}  // namespace

TEST(encode_llama3_matches_reference) { check_model("llama3"); }
TEST(encode_qwen3_matches_reference) { check_model("qwen3"); }
TEST(encode_deepseek_v3_matches_reference) { check_model("deepseek_v3"); }
TEST(encode_llama2_matches_reference) { check_model("llama2"); }
TEST(encode_claude_matches_reference) { check_model("claude"); }

// Merged pieces are remembered per thread: models whose merges differ must
// never see each other's entries, also when one replaces the other at the
// same address, and a forced merger must still run.
TEST(encode_piece_cache_keeps_models_apart) {
    auto left_first = byte_level_model("null", false, R"(["a b", "b c"])");
    auto right_first = byte_level_model("null", false, R"(["b c", "a b"])");
    for (int round = 0; round < 3; ++round) {
        CHECK((encode(*left_first, "abc") == Ids{7, 2}));
        CHECK((encode(*right_first, "abc") == Ids{0, 10}));
        CHECK((encode(*left_first, "abc abc") == Ids{7, 2, 9, 7, 2}));
    }
    right_first.reset();
    auto again = byte_level_model("null", false, R"(["b c"])");
    CHECK((encode(*again, "abc") == Ids{0, 10}));
    CHECK((encode(*again, "ab") == Ids{0, 1}));
    for (MergeMode mode : {MergeMode::stream, MergeMode::scan})
        CHECK((encode(*left_first, "abc", mode) == Ids{7, 2}));
}

// Pieces too long for a short entry are remembered too.  Two that share
// their head, their tail and their length have the same hash and so the
// same long entry: each must still get its own ids, from either model.
TEST(encode_piece_cache_keeps_long_pieces_apart) {
    auto abc = byte_level_model("null", false, R"(["a b", "ab c"])");
    auto bc = byte_level_model("null", false, R"(["b c", "a b"])");
    std::string first;
    for (int k = 0; k < 20; ++k) first += "abc";
    std::string second = first;
    second.replace(30, 3, "cba");
    for (int round = 0; round < 3; ++round)
        for (const auto* m : {abc.get(), bc.get()})
            for (const std::string& text : {first, second, first + " " + second})
                CHECK(encode(*m, text) == encode(*m, text, MergeMode::scan));
    CHECK(encode(*abc, first) == Ids(20, 8));
}
