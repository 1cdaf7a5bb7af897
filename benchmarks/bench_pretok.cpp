// Single-thread throughput of the hand-written splitters (MB/s of UTF-8
// text, best of repeated runs), per corpus file and splitter; and, with
// --pieces, the pieces of NUL-separated texts read from stdin (one line of
// piece end offsets per text) for checking against the reference.  A first
// argument --sse2 classifies the blocks without AVX2 where the CPU has it,
// so that one binary measures both.
//
//   g++ -std=c++20 -O3 -Isrc benchmarks/bench_pretok.cpp src/pretok/pretok.cpp src/pretok/block.cpp \
//       src/cjk/cjk.cpp src/unicode/unicode.cpp src/unicode/tables.cpp -o build/bench_pretok
//   build/bench_pretok [--sse2] .cache/testdata/corpus/*.txt
//   build/bench_pretok [--sse2] --pieces space_prefix|space_digits|char3|char1|char_marks|case|cjk < texts
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cjk/cjk.h"
#include "pretok/block.h"
#include "pretok/pretok.h"

using namespace vantrel;

namespace {

struct Splitter {
    const char* name;
    bool cjk;
    FastSplitConfig config;
};

const Splitter kSplitters[] = {
    {"space_prefix", false, {FastPatternKind::space_prefix, 0, 0}},
    {"space_digits", false, {FastPatternKind::space_prefix, 1, 0}},
    {"char3", false, {FastPatternKind::char_prefix, 0, 3}},
    {"char1", false, {FastPatternKind::char_prefix, 0, 1}},
    {"char_marks", false, {FastPatternKind::char_prefix, 1, 3}},
    {"case", false, {FastPatternKind::case_split, 1, 3}},
    {"cjk", true, {}},
};

// The pieces of `text` into `spans` (reused): the work being measured.
// Runs of 64 pieces, as the encoder asks for them.
void split(const Splitter& s, std::string_view text, std::vector<ByteSpan>& spans) {
    spans.clear();
    size_t ends[64];
    for (size_t i = 0; i < text.size();) {
        const size_t n = s.cjk ? next_cjk_piece_ends(text, i, ends, 64) : next_piece_ends(s.config, text, i, ends, 64);
        for (size_t k = 0; k < n; ++k) {
            spans.push_back({i, ends[k]});
            i = ends[k];
        }
    }
}

int dump_pieces(const char* name) {
    const Splitter* s = nullptr;
    for (const Splitter& k : kSplitters)
        if (std::strcmp(k.name, name) == 0) s = &k;
    if (!s) return std::fprintf(stderr, "unknown splitter %s\n", name), 2;
    const std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::vector<ByteSpan> spans;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        split(*s, std::string_view(all).substr(at, end - at), spans);
        for (const ByteSpan p : spans) std::printf("%zu ", p.end);
        std::printf("\n");
        at = end + 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--sse2") == 0) {
        blocks::use_avx2_blocks(false);
        --argc;
        ++argv;
    }
    if (argc == 3 && std::strcmp(argv[1], "--pieces") == 0) return dump_pieces(argv[2]);
    std::printf("%-16s", "MB/s");
    for (const Splitter& s : kSplitters) std::printf("%13s", s.name);
    std::printf("\n");
    std::vector<ByteSpan> spans;
    for (int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        std::string label = argv[a];
        label = label.substr(label.find_last_of('/') + 1);
        std::printf("%-16s", label.c_str());
        for (const Splitter& s : kSplitters) {
            double best = 1e9;
            for (int rep = 0; rep < 15; ++rep) {
                const auto t0 = std::chrono::steady_clock::now();
                split(s, text, spans);
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            }
            std::printf("%13.0f", text.size() / best / 1e6);
        }
        std::printf("\n");
    }
}
