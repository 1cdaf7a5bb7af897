#include <cstdlib>
#include <cstring>
#include <iostream>

#include "harness.h"

namespace harness {

namespace {
struct Failure {};
struct Skip {};
int failures_in_case = 0;
}  // namespace

std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

void fail(const char* file, int line, const std::string& what) {
    std::cerr << "  " << file << ":" << line << ": check failed: " << what << "\n";
    if (++failures_in_case >= 20) throw Failure{};
}

std::string data_dir() {
    const char* d = std::getenv("VANTREL_TEST_CACHE");
    return d ? d : "";
}

void skip(const std::string& why) {
    std::cerr << "  skipped: " << why << "\n";
    throw Skip{};
}

}  // namespace harness

int main(int argc, char** argv) {
    int passed = 0, failed = 0, skipped = 0;
    for (auto& c : harness::registry()) {
        if (argc > 1 && std::strstr(c.name, argv[1]) == nullptr) continue;
        harness::failures_in_case = 0;
        std::cerr << c.name << "\n";
        try {
            c.body();
        } catch (harness::Skip&) {
            ++skipped;
            continue;
        } catch (harness::Failure&) {
        } catch (std::exception& e) {
            harness::fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        } catch (...) {
            harness::fail(__FILE__, __LINE__, "unknown exception");
        }
        if (harness::failures_in_case) ++failed; else ++passed;
    }
    std::cout << passed << " passed, " << failed << " failed, " << skipped << " skipped\n";
    return failed ? 1 : 0;
}
