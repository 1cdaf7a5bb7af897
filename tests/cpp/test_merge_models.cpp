// The auto merger against the plain ones on every shared model: the corpora
// through the whole encoder, and random pieces against the canonical
// merger of their bytes.
#include <fstream>
#include <random>
#include <sstream>
#include <string>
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

}  // namespace

// Every piece of every corpus with VANTREL_MERGE_ALL set, else the first
// 64 KB of each: a forced merger merges every piece from its bytes, with no
// cache and no merger chosen by length.  Then random byte strings and
// random characters of every length up to past the array merger's, piece
// by piece against the heap variant.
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
        if (m->byte_fallback) continue;
        std::mt19937 rng(7);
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
