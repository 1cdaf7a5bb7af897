#include <string>
#include <vector>

#include "ahocorasick.h"
#include "encode.h"
#include "harness.h"
#include "special.h"
#include "test_batch_tiny_model.h"

using namespace vantrel;

namespace {

using Ids = std::vector<uint32_t>;

Ids cat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Ids b(std::string_view s) { return tiny::bytes_of(s); }

// <L> strips on its left, <R> on its right, <N> and <N>x not at all; the
// whitespace token "\n\n" shows matches inside absorbed whitespace.
TokenizerModel special_model() {
    TokenizerModel m = tiny::byte_model();
    std::string error;
    CHECK(build_special_matcher({"<L>", "<R>", "<N>", "<N>x", "\n\n"}, m.special_matcher, error));
    m.special_ids = {300, 301, 302, 303, 304};
    m.special_lstrip = {true, false, false, false, false};
    m.special_rstrip = {false, true, false, false, false};
    return m;
}

Ids ordinary(const TokenizerModel& m, std::string_view t, bool with_prefix = true) {
    return encode_ordinary_ids(m, t, MergeMode::auto_, with_prefix);
}

}  // namespace

TEST(special_without_matcher_is_ordinary_encode) {
    TokenizerModel m = tiny::byte_model();
    m.metaspace = MetaspaceMode::prepend_replace;
    for (uint8_t scheme : {0, 1, 2, 7}) {
        m.special_scheme = scheme;
        for (std::string_view t : {"", "a <s> b", "  x"}) CHECK(encode_special_ids(m, t) == ordinary(m, t));
    }
}

TEST(special_strip_and_splice_cases) {
    const TokenizerModel m = special_model();
    struct Case {
        std::string text;
        Ids want;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"<L>", {300}},
        {" \t<L>", {300}},
        // Left strip takes every ASCII white space byte, vertical tab included...
        {"x \t\n\v\f\r<L>y", cat({b("x"), {300}, b("y")})},
        // ...and the other Unicode white space: U+00A0, U+0085, U+3000, U+2028...
        {"x\xC2\xA0\xC2\x85\xE3\x80\x80\xE2\x80\xA8<L>", cat({b("x"), {300}})},
        {"<R>\xE2\x80\xAF\xE1\x9A\x80y", cat({{301}, b("y")})},
        // ...but neither U+200B nor U+001F, which are not white space.
        {"x\xE2\x80\x8B<L>", cat({b("x\xE2\x80\x8B"), {300}})},
        {"<R>\x1Fy", cat({{301}, b("\x1Fy")})},
        {"<R>  \n", {301}},
        {"a <R> b", cat({b("a "), {301}, b("b")})},
        {"a <N> b", cat({b("a "), {302}, b(" b")})},
        {"<N><N>", {302, 302}},
        {"<N>x<N>y", cat({{303, 302}, b("y")})},
        // Whitespace absorbed by a right strip is not taken again by a left strip.
        {"<R> <L>z", cat({{301, 300}, b("z")})},
        {"<N>\n\n \t<L>", {302, 304, 300}},
        // A token found inside absorbed whitespace is still spliced, and the
        // cursor moves back to its end.
        {"<R>  \n\n b", cat({{301, 304}, b(" b")})},
    };
    for (const Case& c : cases) {
        const Ids got = encode_special_ids(m, c.text);
        CHECK(got == c.want);
        if (got != c.want) std::fprintf(stderr, "    text: %s\n", c.text.c_str());
    }
}

TEST(special_scheme_first_prefixes_only_the_leading_gap) {
    TokenizerModel m = special_model();
    m.metaspace = MetaspaceMode::prepend_replace;
    // The model must tell the two apart for this test to mean anything.
    CHECK(ordinary(m, "cd", true) != ordinary(m, "cd", false));
    m.special_scheme = 2;
    CHECK(encode_special_ids(m, "ab<N>cd") == cat({ordinary(m, "ab"), {302}, ordinary(m, "cd", false)}));
    CHECK(encode_special_ids(m, "<N>cd") == cat({{302}, ordinary(m, "cd", false)}));
    CHECK(encode_special_ids(m, " <L>cd") == cat({{300}, ordinary(m, "cd", false)}));
    for (uint8_t scheme : {0, 1, 3, 255}) {
        m.special_scheme = scheme;
        CHECK(encode_special_ids(m, "ab<N>cd") == cat({ordinary(m, "ab"), {302}, ordinary(m, "cd")}));
    }
}

TEST(special_missing_table_entry_is_internal_error) {
    auto failure = [](const TokenizerModel& m, std::string_view text) -> std::string {
        try {
            encode_special_ids(m, text);
        } catch (const InternalError& e) {
            return e.message;
        }
        return "";
    };
    TokenizerModel m = special_model();
    m.special_ids.resize(2);
    CHECK_EQ(failure(m, "<R>a"), std::string());
    CHECK_EQ(failure(m, "a<N>"), std::string("special token 2 has no id entry (2 registered)"));
    m.special_rstrip.resize(1);
    CHECK_EQ(failure(m, "a<N>"), std::string("special token 2 has no rstrip entry (1 registered)"));
    m.special_lstrip.clear();
    CHECK_EQ(failure(m, "a<N>"), std::string("special token 2 has no lstrip entry (0 registered)"));
}

TEST(special_matcher_build) {
    std::shared_ptr<const AhoCorasick> matcher;
    std::string error;
    CHECK(build_special_matcher({}, matcher, error));
    CHECK(matcher == nullptr);
    CHECK(!build_special_matcher({"<s>", ""}, matcher, error));
    CHECK_EQ(error, std::string("special-token matcher: pattern 1 is empty"));
    CHECK(matcher == nullptr);
}
