// Threads sharing one model and the worker pools (run under ThreadSanitizer
// by `make tsan`): every concurrent result equals the sequential one.
#include <atomic>
#include <thread>

#include "batch.h"
#include "decode.h"
#include "encode.h"
#include "harness.h"
#include "loader.h"
#include "special.h"
#include "test_pretok_oracle.h"

using namespace vantrel;

namespace {

std::unique_ptr<TokenizerModel> shared_model(const std::string& name) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) harness::skip("no test data (VANTREL_TEST_CACHE)");
    std::string error;
    auto model = load(dir + "/models/" + name + ".json", error);
    if (!model) harness::skip(name + ": " + error);
    return model;
}

// Texts cut from the corpora, a few long ones among many short ones.
std::vector<std::string> sample_texts() {
    std::vector<std::string> texts;
    for (const char* name : pretok_oracle::kCorpora) {
        const std::string corpus = pretok_oracle::read_corpus(name);
        for (size_t k = 0; k < 6; ++k) {
            size_t at = corpus.size() / 7 * k, len = k == 0 ? 60000 : 200 * k;
            while (at < corpus.size() && (uint8_t(corpus[at]) & 0xC0) == 0x80) ++at;
            size_t end = std::min(corpus.size(), at + len);
            while (end < corpus.size() && (uint8_t(corpus[end]) & 0xC0) == 0x80) ++end;
            texts.push_back(corpus.substr(at, end - at));
        }
    }
    return texts;
}

void check_concurrent_calls(const std::string& name) {
    std::unique_ptr<TokenizerModel> model = shared_model(name);
    const std::vector<std::string> owned = sample_texts();
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    std::string error;
    CHECK(build_special_matcher({"<|x|>", "the"}, model->special_matcher, error));
    model->special_ids = {7, 9};
    model->special_lstrip = {false, true};
    model->special_rstrip = {true, false};

    std::vector<std::vector<uint32_t>> ordinary, special;
    for (std::string_view t : texts) {
        ordinary.push_back(encode_ordinary_ids(*model, t, MergeMode::auto_, true));
        special.push_back(encode_special_ids(*model, t));
    }
    std::vector<std::vector<uint8_t>> decoded;
    for (const auto& ids : ordinary) decoded.push_back(decode_ids(*model, ids));

    std::atomic<size_t> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Pools of 0 (default), 2, 3 and 4 workers, several callers each.
            const size_t num_threads = t % 4 == 1 ? 0 : t % 4 + 1;
            for (int round = 0; round < 2; ++round) {
                if (encode_ordinary_batch(*model, texts, num_threads) != ordinary) ++wrong;
                if (encode_special_batch(*model, texts, num_threads) != special) ++wrong;
                if (decode_batch(*model, ordinary, num_threads) != decoded) ++wrong;
                const auto counts = count_tokens_batch(*model, texts, num_threads);
                for (size_t k = 0; k < texts.size(); ++k) wrong += counts[k] != ordinary[k].size();
                for (size_t k = t; k < texts.size(); k += 6)
                    wrong += encode_ordinary_ids(*model, texts[k], MergeMode::auto_, true) != ordinary[k];
            }
        });
    for (std::thread& t : threads) t.join();
    CHECK_EQ(wrong.load(), 0u);
}

}  // namespace

TEST(limits_concurrent_calls_byte_level) { check_concurrent_calls("llama3"); }
TEST(limits_concurrent_calls_byte_fallback) { check_concurrent_calls("llama2"); }
