// The fuzz targets' shared setup: the models written by make_inputs.py,
// loaded once per process from the folder named by FUZZ_MODELS, and the
// abort that libFuzzer records as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "loader.h"

namespace fuzz {

struct NamedModel {
    std::string name;
    // No normaliser and a decoder the pipeline inverts: decode gives the text
    // back, less the bytes that have no token, wherever no unk id is emitted.
    bool round_trip;
    std::unique_ptr<vantrel::TokenizerModel> model;
};

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

inline const std::vector<NamedModel>& models() {
    static const std::vector<NamedModel> all = [] {
        const char* dir = std::getenv("FUZZ_MODELS");
        if (!dir) fail("FUZZ_MODELS is not set (run through fuzz/run.py)");
        std::vector<NamedModel> out;
        std::ifstream index(std::string(dir) + "/index.txt");
        std::string name;
        int round_trip;
        while (index >> name >> round_trip) {
            std::string error;
            auto model = vantrel::load(std::string(dir) + "/" + name + ".json", error);
            if (!model) fail("model " + name + " does not load: " + error);
            out.push_back({name, round_trip != 0, std::move(model)});
        }
        if (out.empty()) fail(std::string("no models in ") + dir);
        return out;
    }();
    return all;
}

}  // namespace fuzz
