// Normalizer recognition (form and metaspace mode), normalize_text's
// no-copy rule and the metaspace rewrite.
#include <random>
#include <string>

#include "harness.h"
#include "normalizer.h"

using namespace vantrel;

namespace {

const std::string kPrepend = R"({"type": "Prepend", "prepend": "▁"})";
const std::string kReplace = R"({"type": "Replace", "pattern": {"String": " "}, "content": "▁"})";

std::string seq(const std::string& stages) {
    return R"({"type": "Sequence", "normalizers": [)" + stages + "]}";
}

struct Outcome {
    bool ok = false;
    NormalizerSettings settings;
    std::string error;
};

Outcome recognise(const std::string& normalizer, const std::string& pre_tokenizer = "null") {
    json::Document n, p;
    json::ParseError e;
    Outcome o;
    if (!n.parse(normalizer, e) || !p.parse(pre_tokenizer, e)) {
        o.error = "fixture: " + e.description;
        return o;
    }
    o.ok = recognise_normalizer(n.root().is_null() ? nullptr : &n.root(),
                                p.root().is_null() ? nullptr : &p.root(), o.settings, o.error);
    return o;
}

}  // namespace

TEST(normalizer_recognition) {
    const std::string metaspace_pre = R"({"type": "Metaspace", "replacement": "_"})";
    const struct {
        std::string normalizer, pre_tokenizer;
        NormalForm form;
        MetaspaceMode mode;
    } cases[] = {
        {"null", "null", NormalForm::none, MetaspaceMode::none},
        {R"({"type": "NFC"})", "null", NormalForm::nfc, MetaspaceMode::none},
        {R"({"type": "NFKD"})", "null", NormalForm::nfkd, MetaspaceMode::none},
        // Successive forms compose: compatibility once asked for, the last decides composition.
        {seq(R"({"type": "NFD"}, {"type": "NFC"})"), "null", NormalForm::nfc, MetaspaceMode::none},
        {seq(R"({"type": "NFC"}, {"type": "NFKD"})"), "null", NormalForm::nfkd, MetaspaceMode::none},
        {seq(R"({"type": "NFKD"}, {"type": "NFC"})"), "null", NormalForm::nfkc, MetaspaceMode::none},
        {seq(R"({"type": "NFKC"}, {"type": "NFD"})"), "null", NormalForm::nfkd, MetaspaceMode::none},
        {seq(kReplace + R"(, {"type": "NFC"})"), "null", NormalForm::nfc, MetaspaceMode::replace},
        {seq(kPrepend + ", " + R"({"type": "NFKC"}, )" + kReplace), "null", NormalForm::nfkc,
         MetaspaceMode::prepend_replace},
        {seq(kReplace), "null", NormalForm::none, MetaspaceMode::replace},
        {kReplace, "null", NormalForm::none, MetaspaceMode::replace},
        {seq(""), "null", NormalForm::none, MetaspaceMode::none},
        // A Sequence without a normalizers array is not examined at all.
        {R"({"type": "Sequence", "normalizers": {"type": "Strip"}})", "null", NormalForm::none, MetaspaceMode::none},
        // A Metaspace pre-tokenizer decides the mode, alone or inside a Sequence.
        {seq(kReplace), metaspace_pre, NormalForm::none, MetaspaceMode::pre_tokenizer},
        {"null", R"({"type": "Sequence", "pretokenizers": [{"type": "Digits"}, )" + metaspace_pre + "]}",
         NormalForm::none, MetaspaceMode::pre_tokenizer},
    };
    for (const auto& c : cases) {
        const Outcome o = recognise(c.normalizer, c.pre_tokenizer);
        CHECK_EQ(o.error, "");
        CHECK_EQ(int(o.settings.normal_form), int(c.form));
        CHECK_EQ(int(o.settings.metaspace), int(c.mode));
    }
    // The first unsupported stage in order is named.  A prefix without the
    // space rewrite, and a compatibility form after it (which can make new
    // spaces), are not reproduced either.
    const struct {
        std::string normalizer, name, pre_tokenizer = "null";
    } refused[] = {
        {seq(R"({"type": "NFC"}, {"type": "Lowercase"}, {"type": "Strip"})"), "Lowercase"},
        {seq(kPrepend), "Prepend"},
        {kPrepend, "Prepend"},
        {seq(kPrepend + ", " + kReplace), "Prepend", R"({"type": "Metaspace"})"},
        {seq(kReplace + R"(, {"type": "NFKC"})"), "NFKC"},
        {seq(kPrepend + ", " + kReplace + R"(, {"type": "NFKD"})"), "NFKD"},
    };
    for (const auto& r : refused) {
        const Outcome bad = recognise(r.normalizer, r.pre_tokenizer);
        CHECK(!bad.ok);
        CHECK_EQ(bad.error.substr(0, bad.error.find(':')), "unsupported normalizer stage \"" + r.name + "\"");
    }
}

TEST(normalizer_normalize_text) {
    std::string storage;
    const std::string ascii = "plain ascii";
    // Already normal: the very same bytes come back, nothing is copied.
    CHECK(normalize_text(NormalForm::nfkc, ascii, storage).data() == ascii.data());
    CHECK(normalize_text(NormalForm::none, "\xEF\xAC\x81", storage) == "\xEF\xAC\x81");
    CHECK(normalize_text(NormalForm::nfkc, "", storage).empty());
    const struct {
        NormalForm form;
        std::string in, out;
    } cases[] = {
        {NormalForm::nfkc, "\xEF\xAC\x81", "fi"},            // U+FB01
        {NormalForm::nfc, "e\xCC\x81", "\xC3\xA9"},         // e + U+0301
        {NormalForm::nfd, "\xC3\xA9", "e\xCC\x81"},
        {NormalForm::nfkd, "\xC2\xB2", "2"},
        {NormalForm::nfc, "\xEF\xAC\x81", "\xEF\xAC\x81"},  // compatibility only
    };
    for (const auto& c : cases) CHECK_EQ(std::string(normalize_text(c.form, c.in, storage)), c.out);
}

TEST(normalizer_apply_metaspace) {
    const std::string m = "\xE2\x96\x81";
    const struct {
        MetaspaceMode mode;
        bool prefix;
        std::string in, out;
    } cases[] = {
        {MetaspaceMode::prepend_replace, true, "Hello world", m + "Hello" + m + "world"},
        {MetaspaceMode::prepend_replace, false, "Hello world", "Hello" + m + "world"},
        {MetaspaceMode::prepend_replace, true, " x", m + m + "x"},
        {MetaspaceMode::pre_tokenizer, true, " Hello", m + "Hello"},
        {MetaspaceMode::pre_tokenizer, true, m + "Hello", m + "Hello"},
        {MetaspaceMode::pre_tokenizer, true, "Hello", m + "Hello"},
        {MetaspaceMode::pre_tokenizer, false, "Hello", "Hello"},
        {MetaspaceMode::replace, true, "a b", "a" + m + "b"},
        {MetaspaceMode::replace, true, "a  ", "a" + m + m},
        {MetaspaceMode::replace, true, "\t\xC3\xA9  \n\xE3\x80\x80", "\t\xC3\xA9" + m + m + "\n\xE3\x80\x80"},
        {MetaspaceMode::prepend_replace, true, "", ""},
        {MetaspaceMode::pre_tokenizer, true, "", ""},
    };
    std::string out = "stale";
    for (const auto& c : cases) {
        apply_metaspace(c.mode, c.prefix, c.in, out);
        CHECK_EQ(out, c.out);
    }
    // The rewrite works eight bytes at a time: spaces at every place of a
    // word, runs of them across words, and tails of every length, against
    // a replacement one byte at a time.
    std::mt19937 rng(3);
    const std::string parts[] = {" ", " ", "a", "Z", "\xC3\xA9", "\xE4\xB8\xAD", m, "\x7F", "\xA0"};
    for (int k = 0; k < 3000; ++k) {
        std::string in;
        for (size_t n = rng() % 40; n > 0; --n) in += parts[rng() % std::size(parts)];
        std::string want;
        for (const char c : in) want += c == ' ' ? m : std::string(1, c);
        apply_metaspace(MetaspaceMode::replace, false, in, out);
        CHECK_EQ(out, want);
    }
}
