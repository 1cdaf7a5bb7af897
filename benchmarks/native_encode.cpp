// Single-thread throughput of encode_ordinary_ids, in MB/s of UTF-8 input,
// for every model and corpus named on the command line.
//
// Build (after building build/<dir> with cmake):
//   g++ -std=c++20 -O3 -Isrc -DPCRE2_CODE_UNIT_WIDTH=8 benchmarks/native_encode.cpp \
//       build/<dir>/libvantrel_core.a -lpcre2-8 -pthread -o build/<dir>/native_encode
// Run:
//   build/<dir>/native_encode <data dir> [--mode auto|stream|scan] [--once | --docs] model... -- corpus...
// where <data dir> holds models/<model>.json and corpus/<corpus>.txt.
// With --docs each corpus is cut at line ends into ~4 KB documents and
// each document encoded once, as a stream of text seen once (one pass:
// run each model in a process of its own for a fresh cache).
// With --once each text is encoded twice and only its token count printed,
// for instruction counts that a busy machine cannot disturb:
//   valgrind --tool=callgrind --cache-sim=yes --D1=49152,12,64 --LL=1048576,16,64 \
//       --toggle-collect='*encode_once*' build/<dir>/native_encode <data dir> --once model -- corpus
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "encode.h"
#include "loader.h"

using namespace vantrel;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Best of several runs of at least ~0.3 s each, to step over frequency and
// cache warm-up noise.
double mb_per_s(const TokenizerModel& model, const std::string& text, MergeMode mode, size_t& tokens) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        size_t bytes = 0;
        const auto t0 = std::chrono::steady_clock::now();
        double elapsed = 0;
        do {
            tokens = encode_ordinary_ids(model, text, mode, true).size();
            bytes += text.size();
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } while (elapsed < 0.3);
        best = std::max(best, bytes / elapsed / 1e6);
    }
    return best;
}

// The text cut at line ends into documents of at least `size` bytes (the
// last may be shorter).
std::vector<std::string_view> documents(const std::string& text, size_t size = 4096) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.size(), start + size);
        const size_t eol = text.find('\n', end - 1);
        end = eol == std::string::npos ? text.size() : eol + 1;
        out.push_back(std::string_view(text).substr(start, end - start));
        start = end;
    }
    return out;
}

// One pass over the documents of `text`, in MB/s; out of line for a
// profiler to count alone.
[[gnu::noinline]] double stream_mb_per_s(const TokenizerModel& model, const std::string& text, MergeMode mode) {
    const std::vector<std::string_view> docs = documents(text);
    const auto t0 = std::chrono::steady_clock::now();
    size_t tokens = 0;
    for (const std::string_view d : docs) tokens += encode_ordinary_ids(model, d, mode, true).size();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return tokens > 0 ? text.size() / elapsed / 1e6 : 0;
}

// Kept out of line so that a profiler can count this function alone.
[[gnu::noinline]] size_t encode_once(const TokenizerModel& model, const std::string& text, MergeMode mode) {
    return encode_ordinary_ids(model, text, mode, true).size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <data dir> [--mode auto|stream|scan] model... -- corpus...\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    MergeMode mode = MergeMode::auto_;
    bool once = false, docs = false;
    std::vector<std::string> models, corpora;
    bool after = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            const std::string m = argv[++i];
            mode = m == "stream" ? MergeMode::stream : m == "scan" ? MergeMode::scan : MergeMode::auto_;
        } else if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (std::strcmp(argv[i], "--docs") == 0) {
            docs = true;
        } else if (std::strcmp(argv[i], "--") == 0) {
            after = true;
        } else {
            (after ? corpora : models).push_back(argv[i]);
        }
    }
    std::vector<std::string> texts;
    for (const std::string& c : corpora) texts.push_back(read_file(dir + "/corpus/" + c + ".txt"));
    std::printf("%-12s", once ? "tokens" : "MB/s");
    for (const std::string& c : corpora) std::printf(" %11s", c.c_str());
    std::printf("\n");
    for (const std::string& name : models) {
        std::string error;
        const auto model = load(dir + "/models/" + name + ".json", error);
        if (!model) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            return 1;
        }
        std::printf("%-12s", name.c_str());
        for (const std::string& text : texts) {
            size_t tokens = 0;
            if (once) {
                tokens = encode_once(*model, text, mode) + encode_once(*model, text, mode);
                std::printf(" %11zu", tokens / 2);
            } else if (docs) {
                std::printf(" %11.1f", stream_mb_per_s(*model, text, mode));
            } else {
                std::printf(" %11.1f", mb_per_s(*model, text, mode, tokens));
            }
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return 0;
}
