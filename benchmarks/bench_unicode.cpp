// Nanoseconds per character of the quick check and of full normalisation in
// the four forms, on one text file (median of repeated runs).
//
//   g++ -std=c++20 -O3 -Isrc benchmarks/bench_unicode.cpp src/unicode/*.cpp -o build/bench_unicode
//   build/bench_unicode .cache/testdata/corpus/man_ja.txt
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unicode/normalize.h"
#include "unicode/unicode.h"

using namespace vantrel::unicode;

template <class F>
double median_seconds(F&& f, int reps) {
    std::vector<double> t;
    f();  // warm-up
    for (int i = 0; i < reps; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [REPS]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    const int reps = argc > 2 ? std::atoi(argv[2]) : 15;
    size_t chars = 0;
    for (unsigned char b : text) chars += (b & 0xC0) != 0x80;
    std::printf("%s: %zu bytes, %zu chars\n", argv[1], text.size(), chars);
    const double v = median_seconds([&] { (void)!is_valid_utf8(text); }, reps);
    std::printf("  is_valid_utf8       %6.2f ns/char\n", v * 1e9 / double(chars));
    std::vector<uint32_t> cps;
    for (size_t i = 0, len; i < text.size(); i += len)
        cps.push_back(decode_utf8(reinterpret_cast<const uint8_t*>(text.data()) + i, len));
    size_t sink = 0;
    const double cl = median_seconds([&] { for (uint32_t c : cps) sink += class_of(c); }, reps);
    const double co = median_seconds([&] { for (uint32_t c : cps) sink += coarse_class_of(c); }, reps);
    std::printf("  class_of            %6.2f ns/char   coarse_class_of %6.2f ns/char   (%zu)\n",
                cl * 1e9 / double(chars), co * 1e9 / double(chars), sink % 10);
    const std::pair<const char*, Form> forms[] = {
        {"NFC", Form::nfc}, {"NFD", Form::nfd}, {"NFKC", Form::nfkc}, {"NFKD", Form::nfkd}};
    std::string out;
    for (const auto& [name, form] : forms) {
        QuickCheck q{};
        const double qc = median_seconds([&] { q = quick_check(form, text); }, reps);
        const double n = median_seconds([&] { normalize(form, text, out); }, reps);
        std::printf("  %-5s quick_check %6.2f ns/char (%s)   normalize %6.2f ns/char (%s)\n", name,
                    qc * 1e9 / double(chars), q == QuickCheck::yes ? "yes" : q == QuickCheck::no ? "no" : "maybe",
                    n * 1e9 / double(chars), out == text ? "unchanged" : "changed");
    }
}
