#include <new>
#include <string>
#include <vector>

#include "ahocorasick.h"
#include "batch.h"
#include "encode.h"
#include "harness.h"
#include "special.h"
#include "test_batch_tiny_model.h"

using namespace vantrel;

namespace {

using Rows = std::vector<std::vector<uint32_t>>;

PaddedI64 padded(const Rows& rows, const PaddedSpecialOptions& o) {
    PaddedI64 out;
    size_t width = 0;
    std::string error;
    CHECK(padded_special_width(rows, o, width, error));
    CHECK_EQ(error, std::string());
    fill_padded_special(rows, o, width, out);
    CHECK_EQ(out.width, width);
    return out;
}

std::vector<int64_t> row(const PaddedI64& p, size_t i, bool mask = false) {
    const auto& v = mask ? p.mask : p.ids;
    return std::vector<int64_t>(v.begin() + i * p.width, v.begin() + (i + 1) * p.width);
}

Rows iota_row(uint32_t from, size_t n) {
    Rows r(1);
    for (size_t i = 0; i < n; ++i) r[0].push_back(from + uint32_t(i));
    return r;
}

}  // namespace

TEST(batch_pad_rows_truncates_right_and_pads) {
    const Rows rows = {{1, 2, 3}, {}, {4, 5, 6, 7, 8}};
    PaddedU32 p;
    pad_rows(rows, false, 0, 9, p);
    CHECK_EQ(p.rows, size_t(3));
    CHECK_EQ(p.width, size_t(5));
    CHECK(p.ids == std::vector<uint32_t>({1, 2, 3, 9, 9, 9, 9, 9, 9, 9, 4, 5, 6, 7, 8}));
    CHECK(p.mask == std::vector<uint8_t>({1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
    pad_rows(rows, true, 2, 0, p);
    CHECK(p.ids == std::vector<uint32_t>({1, 2, 0, 0, 4, 5}));
    CHECK(p.mask == std::vector<uint8_t>({1, 1, 0, 0, 1, 1}));
    pad_rows(rows, true, 0, 0, p);
    CHECK_EQ(p.rows, size_t(3));
    CHECK_EQ(p.width, size_t(0));
    pad_rows({}, false, 0, 0, p);
    CHECK_EQ(p.width, size_t(0));
    pad_rows({}, true, 7, 0, p);
    CHECK_EQ(p.rows, size_t(0));
    CHECK_EQ(p.width, size_t(7));
    // A width whose buffer size cannot even be expressed must not wrap.
    bool refused = false;
    try {
        pad_rows(rows, true, ~uint64_t(0) / 2, 0, p);
    } catch (const std::bad_alloc&) {
        refused = true;
    }
    CHECK(refused);
}

TEST(batch_padded_special_worked_example) {
    const Rows rows = {{10, 11, 12, 13, 14}, {20}};
    PaddedSpecialOptions o;
    o.prefix = {1};
    o.suffix = {2};
    o.has_max_length = true;
    o.max_length = 5;
    o.truncation = true;
    PaddedI64 p = padded(rows, o);
    CHECK_EQ(p.rows, size_t(2));
    CHECK_EQ(p.width, size_t(5));
    CHECK(row(p, 0) == std::vector<int64_t>({1, 10, 11, 12, 2}));
    CHECK(row(p, 0, true) == std::vector<int64_t>({1, 1, 1, 1, 1}));
    CHECK(row(p, 1) == std::vector<int64_t>({1, 20, 2, 0, 0}));
    CHECK(row(p, 1, true) == std::vector<int64_t>({1, 1, 1, 0, 0}));
    o.trunc_left = true;
    p = padded(rows, o);
    CHECK(row(p, 0) == std::vector<int64_t>({1, 12, 13, 14, 2}));
    CHECK(row(p, 1) == std::vector<int64_t>({1, 20, 2, 0, 0}));
    o.trunc_left = false;
    o.pad_left = true;
    p = padded(rows, o);
    CHECK(row(p, 1) == std::vector<int64_t>({0, 0, 1, 20, 2}));
    CHECK(row(p, 1, true) == std::vector<int64_t>({0, 0, 1, 1, 1}));
}

TEST(batch_padded_special_shapes) {
    PaddedSpecialOptions o;
    o.prefix = {-5};
    o.suffix = {2};
    // No texts: (0, 0), or (0, max_length) under pad_to_max.
    CHECK_EQ(padded({}, o).width, size_t(0));
    o.has_max_length = true;
    o.max_length = 8;
    o.pad_to_max = true;
    PaddedI64 p = padded({}, o);
    CHECK_EQ(p.rows, size_t(0));
    CHECK_EQ(p.width, size_t(8));
    // pad_to_max cuts the content to fit even without truncation, on the
    // side trunc_left selects.
    p = padded(iota_row(100, 20), o);
    CHECK(row(p, 0) == std::vector<int64_t>({-5, 100, 101, 102, 103, 104, 105, 2}));
    o.trunc_left = true;
    p = padded(iota_row(100, 20), o);
    CHECK(row(p, 0) == std::vector<int64_t>({-5, 114, 115, 116, 117, 118, 119, 2}));
    // Truncation without a max_length cuts nothing; pad_id fills only pads.
    o = PaddedSpecialOptions{};
    o.prefix = {-5};
    o.truncation = true;
    o.pad_id = 7;
    const Rows two = {{3, 4, 5}, {6}};
    p = padded(two, o);
    CHECK_EQ(p.width, size_t(4));
    CHECK(row(p, 1) == std::vector<int64_t>({-5, 6, 7, 7}));
    CHECK(row(p, 1, true) == std::vector<int64_t>({1, 1, 0, 0}));
    // Truncating against a max_length below the reserved ids keeps no
    // content and makes the rows R wide.
    o.suffix = {2, 2};
    o.has_max_length = true;
    o.max_length = 1;
    p = padded(two, o);
    CHECK_EQ(p.width, size_t(3));
    CHECK(row(p, 0) == std::vector<int64_t>({-5, 2, 2}));
    // Without pad_to_max and truncation, max_length has no effect.
    o.truncation = false;
    CHECK_EQ(padded(two, o).width, size_t(6));
}

TEST(batch_padded_special_refuses_rows_narrower_than_prefix_and_suffix) {
    PaddedSpecialOptions o;
    o.prefix = {1};
    o.suffix = {2, 3};
    o.pad_to_max = true;
    o.has_max_length = true;
    o.max_length = 2;
    size_t width = 99;
    std::string error;
    CHECK(!padded_special_width({{4}}, o, width, error));
    CHECK_EQ(error, std::string("encode_special_padded: max_length 2 is smaller than the prefix and suffix (3 ids)"));
    o.has_max_length = false;
    error.clear();
    CHECK(!padded_special_width({{4}}, o, width, error));
    CHECK(error.rfind("encode_special_padded: pad_to_max needs a max_length", 0) == 0);
    // Without reserved ids, pad_to_max and no max_length give empty rows.
    o.prefix.clear();
    o.suffix.clear();
    const PaddedI64 p = padded({{4, 5}}, o);
    CHECK_EQ(p.rows, size_t(1));
    CHECK_EQ(p.width, size_t(0));
}

TEST(batch_calls_equal_single_text_calls_in_order) {
    TokenizerModel m = tiny::byte_model({"<s>"});
    std::string error;
    CHECK(build_special_matcher({"<s>"}, m.special_matcher, error));
    m.special_ids = {256};
    m.special_lstrip = {false};
    m.special_rstrip = {false};
    std::vector<std::string> owned = {"", "a", std::string(20000, 'x') + "<s>y"};
    for (int i = 0; i < 200; ++i) owned.push_back("t" + std::to_string(i) + (i % 3 ? " <s>" : " z"));
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    for (size_t threads : {0, 1, 2, 5}) {
        const auto ordinary = encode_ordinary_batch(m, texts, threads);
        const auto many = encode_ordinary_many(m, texts, threads);
        const auto counts = count_tokens_batch(m, texts, threads);
        const auto special = encode_special_batch(m, texts, threads);
        CHECK_EQ(ordinary.size(), texts.size());
        CHECK_EQ(special.size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            const auto want = encode_ordinary_ids(m, texts[i], MergeMode::auto_, true);
            CHECK(ordinary[i] == want);
            CHECK(many[i] == want);
            CHECK_EQ(counts[i], uint64_t(want.size()));
            CHECK(special[i] == encode_special_ids(m, texts[i]));
        }
        CHECK(encode_ordinary_batch(m, {}, threads).empty());
        CHECK(count_tokens_batch(m, {}, threads).empty());
    }
}

TEST(batch_rows_handed_over_once_each_while_workers_run) {
    TokenizerModel m = tiny::byte_model({"<s>"});
    std::vector<std::string> owned;
    for (int i = 0; i < 3000; ++i) owned.push_back(std::string(size_t(i % 50), char('a' + i % 26)) + " <s>");
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    for (size_t threads : {0, 1, 2, 7}) {
        for (bool special : {false, true}) {
            std::vector<std::vector<uint32_t>> rows, taken(texts.size());
            std::vector<int> times(texts.size(), 0);
            size_t handed = 0, empty_calls = 0;
            auto ready = [&](std::span<const size_t> done) {
                empty_calls += done.empty();
                for (size_t i : done) {
                    ++times.at(i);
                    taken[i] = std::move(rows[i]);
                }
                handed += done.size();
            };
            if (special)
                encode_special_batch(m, texts, threads, rows, ready);
            else
                encode_ordinary_batch(m, texts, threads, rows, ready);
            CHECK_EQ(handed, texts.size());
            CHECK_EQ(empty_calls, size_t(0));
            for (size_t i = 0; i < texts.size(); ++i) {
                CHECK_EQ(times[i], 1);
                CHECK(taken[i] == (special ? encode_special_ids(m, texts[i])
                                           : encode_ordinary_ids(m, texts[i], MergeMode::auto_, true)));
            }
        }
    }
    std::vector<std::vector<uint32_t>> rows;
    size_t calls = 0;
    encode_ordinary_batch(m, {}, 3, rows, [&](std::span<const size_t>) { ++calls; });
    CHECK(rows.empty());
    CHECK_EQ(calls, size_t(0));
}
