// Parse time of the JSON reader per file (best and median of repeated runs,
// milliseconds, and MB/s), for the shared tokenizer.json files.
//
//   g++ -std=c++20 -O3 -Isrc benchmarks/bench_json.cpp src/json.cpp src/pool.cpp src/cpus.cpp -pthread \
//       -o build/bench_json
//   build/bench_json .cache/testdata/models/*.json
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json.h"

int main(int argc, char** argv) {
    for (int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<double> ms;
        for (int round = 0; round < 15; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            vantrel::json::Document doc;
            vantrel::json::ParseError error;
            if (!doc.parse(text, error)) {
                std::printf("%s: %s at line %zu column %zu\n", argv[a], error.description.c_str(), error.line,
                            error.column);
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-50s %8.1f MB  best %7.2f ms  median %7.2f ms  %7.0f MB/s\n", argv[a], text.size() / 1e6,
                    ms.front(), ms[ms.size() / 2], text.size() / 1e3 / ms.front());
    }
}
