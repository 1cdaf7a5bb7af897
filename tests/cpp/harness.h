// A minimal test registry: TEST(name) { CHECK(...); }  Run by main.cpp, which
// prints "N passed, N failed" and exits non-zero on any failure.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

struct Case {
    const char* name;
    std::function<void()> body;
};

std::vector<Case>& registry();
void fail(const char* file, int line, const std::string& what);
// Directory of decompressed shared test data, or "" when absent (then tests
// that need it call skip()).
std::string data_dir();
void skip(const std::string& why);

struct Register {
    Register(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

template <class A, class B>
void check_eq(const A& a, const B& b, const char* ea, const char* eb, const char* file, int line) {
    if (!(a == b)) {
        std::ostringstream os;
        os << ea << " == " << eb;
        if constexpr (requires(std::ostream& o) { o << a << b; }) os << "  (" << a << " vs " << b << ")";
        fail(file, line, os.str());
    }
}

}  // namespace harness

#define HARNESS_CAT2(a, b) a##b
#define HARNESS_CAT(a, b) HARNESS_CAT2(a, b)
#define TEST(name)                                                                 \
    static void HARNESS_CAT(test_, name)();                                        \
    static harness::Register HARNESS_CAT(reg_, name)(#name, HARNESS_CAT(test_, name)); \
    static void HARNESS_CAT(test_, name)()
#define CHECK(cond) \
    do { if (!(cond)) harness::fail(__FILE__, __LINE__, #cond); } while (0)
#define CHECK_EQ(a, b) harness::check_eq((a), (b), #a, #b, __FILE__, __LINE__)
