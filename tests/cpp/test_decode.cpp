#include <string>
#include <vector>

#include "batch.h"
#include "decode.h"
#include "harness.h"
#include "test_batch_tiny_model.h"

using namespace vantrel;

namespace {
std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
}  // namespace

TEST(decode_ids_gathers_spans_and_skips_unknown_ids) {
    // 256 "<s>", 257 decodes to nothing.
    const TokenizerModel m = tiny::byte_model({"<s>", ""});
    struct Case {
        std::vector<uint32_t> ids;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{258, 4000000000u, 0xFFFFFFFFu}, ""},
        {{256, 'h', 257, 'i', 258, 256}, "<s>hi<s>"},
        {{0, 0xE2, 0x96}, std::string("\0\xE2\x96", 3)},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> got = decode_ids(m, c.ids);
        CHECK_EQ(str(got), c.want);
        CHECK_EQ(got.capacity(), got.size());
    }
}

TEST(decode_leading_space_rule_drops_one_space) {
    TokenizerModel m = tiny::byte_model();
    const std::vector<uint8_t> two(2, ' '), none, word{'a', ' '};
    CHECK_EQ(std::string(apply_leading_space_rule(m, two)), std::string("  "));
    m.strip_leading_space = true;
    CHECK_EQ(std::string(apply_leading_space_rule(m, two)), std::string(" "));
    CHECK_EQ(std::string(apply_leading_space_rule(m, none)), std::string(""));
    CHECK_EQ(std::string(apply_leading_space_rule(m, word)), std::string("a "));
}

TEST(decode_batch_in_input_order_for_every_thread_count) {
    const TokenizerModel m = tiny::byte_model({"<s>"});
    std::vector<std::vector<uint32_t>> seqs;
    for (size_t i = 0; i < 300; ++i) {
        std::vector<uint32_t> s(i % 7 == 0 ? 5000 : i % 5, uint32_t('a' + i % 26));
        s.push_back(i % 2 ? 256 : 999999);
        seqs.push_back(s);
    }
    for (size_t threads : {0, 1, 2, 7}) {
        const auto got = decode_batch(m, seqs, threads);
        CHECK_EQ(got.size(), seqs.size());
        for (size_t i = 0; i < seqs.size(); ++i) CHECK(got[i] == decode_ids(m, seqs[i]));
    }
    CHECK(decode_batch(m, {}, 0).empty());
}
