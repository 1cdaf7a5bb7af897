#include "normalizer.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "unicode/normalize.h"
#include "unicode/unicode.h"

namespace vantrel {

namespace {

constexpr std::string_view kMetaspace = "\xE2\x96\x81";  // U+2581

// The stages a normalizer consists of: a Sequence's elements, else itself.
// `count` is 0 for a Sequence without a `normalizers` array.
struct Stages {
    const json::Value* list = nullptr;  // array of stages, or null
    const json::Value* single = nullptr;
    size_t count() const { return list ? list->size() : (single ? 1 : 0); }
    const json::Value& at(size_t i) const { return list ? list->at(i) : *single; }
};

Stages stages_of(const json::Value* normalizer) {
    Stages s;
    if (!normalizer || normalizer->is_null()) return s;
    if (normalizer->has_type("Sequence")) {
        const json::Value* list = normalizer->find("normalizers");
        if (list && list->is_array()) s.list = list;
        return s;
    }
    s.single = normalizer;
    return s;
}

bool normal_form_of(const json::Value& stage, NormalForm& form) {
    if (stage.has_type("NFC")) form = NormalForm::nfc;
    else if (stage.has_type("NFD")) form = NormalForm::nfd;
    else if (stage.has_type("NFKC")) form = NormalForm::nfkc;
    else if (stage.has_type("NFKD")) form = NormalForm::nfkd;
    else return false;
    return true;
}

bool is_metaspace_prepend(const json::Value& stage) {
    return stage.has_type("Prepend") && stage.has_string("prepend", kMetaspace);
}

bool is_metaspace_replace(const json::Value& stage) {
    if (!stage.has_type("Replace") || !stage.has_string("content", kMetaspace)) return false;
    const json::Value* pattern = stage.find("pattern");
    return pattern && pattern->has_string("String", " ");
}

bool is_supported_stage(const json::Value& stage) {
    NormalForm form;
    return normal_form_of(stage, form) || is_metaspace_prepend(stage) || is_metaspace_replace(stage);
}

std::string stage_name(const json::Value& stage) {
    const json::Value* type = stage.find("type");
    if (!type || !type->is_string() || type->as_string().empty()) return "<unknown>";
    return std::string(type->as_string());
}

bool has_metaspace_pre_tokenizer(const json::Value* pre_tokenizer) {
    if (!pre_tokenizer) return false;
    if (pre_tokenizer->has_type("Metaspace")) return true;
    if (!pre_tokenizer->has_type("Sequence")) return false;
    const json::Value* list = pre_tokenizer->find("pretokenizers");
    if (!list || !list->is_array()) return false;
    for (size_t i = 0; i < list->size(); ++i)
        if (list->at(i).has_type("Metaspace")) return true;
    return false;
}

unicode::Form form_of(NormalForm form) {
    switch (form) {
        case NormalForm::nfd: return unicode::Form::nfd;
        case NormalForm::nfkc: return unicode::Form::nfkc;
        case NormalForm::nfkd: return unicode::Form::nfkd;
        default: return unicode::Form::nfc;
    }
}


bool is_compatibility(NormalForm form) { return form == NormalForm::nfkc || form == NormalForm::nfkd; }

// Successive forms compose into one: compatibility mapping once any stage
// asks for it, and composed or decomposed as the last stage leaves it.
NormalForm combined(NormalForm so_far, NormalForm next) {
    if (so_far == NormalForm::none || !is_compatibility(so_far)) return next;
    const bool composed = next == NormalForm::nfc || next == NormalForm::nfkc;
    return composed ? NormalForm::nfkc : NormalForm::nfkd;
}

std::string refusal(const json::Value& stage) {
    return "unsupported normalizer stage " + unicode::quoted(stage_name(stage)) +
           ": this model rewrites text in a way vantrel does not reproduce (only "
           "NFC/NFD/NFKC/NFKD and the SentencePiece metaspace Prepend/Replace are modeled)";
}

}  // namespace

bool recognise_normalizer(const json::Value* normalizer, const json::Value* pre_tokenizer,
                          NormalizerSettings& out, std::string& error) {
    const Stages stages = stages_of(normalizer);
    bool replace = false;
    const json::Value* prepend = nullptr;
    NormalForm form = NormalForm::none;
    for (size_t i = 0; i < stages.count(); ++i) {
        const json::Value& stage = stages.at(i);
        NormalForm stage_form;
        // Spaces are rewritten after normalising, so a compatibility form
        // that runs after Replace (and can make new spaces) is not reproduced.
        const bool late_compatibility =
            normal_form_of(stage, stage_form) && is_compatibility(stage_form) && replace;
        if (!is_supported_stage(stage) || late_compatibility) {
            error = refusal(stage);
            return false;
        }
        if (normal_form_of(stage, stage_form)) form = combined(form, stage_form);
        if (is_metaspace_prepend(stage) && !prepend) prepend = &stage;
        replace |= is_metaspace_replace(stage);
    }
    // A prefix without the space rewrite has no metaspace mode to run in;
    // beside a Metaspace pre-tokenizer a text that starts with a space
    // would get two.
    if (prepend && (!replace || has_metaspace_pre_tokenizer(pre_tokenizer))) {
        error = refusal(*prepend);
        return false;
    }

    out = NormalizerSettings{};
    out.normal_form = form;

    if (has_metaspace_pre_tokenizer(pre_tokenizer)) out.metaspace = MetaspaceMode::pre_tokenizer;
    else if (replace) out.metaspace = prepend ? MetaspaceMode::prepend_replace : MetaspaceMode::replace;
    return true;
}

std::string_view normalize_text(NormalForm form, std::string_view text, std::string& storage) {
    if (form == NormalForm::none || text.empty()) return text;
    const unicode::Form f = form_of(form);
    if (unicode::quick_check(f, text) == unicode::QuickCheck::yes) return text;
    unicode::normalize(f, text, storage);
    return storage;
}

bool normalize_text_sources(NormalForm form, std::string_view text, std::string& storage,
                            std::vector<uint32_t>& sources) {
    if (form == NormalForm::none || text.empty()) return false;
    const unicode::Form f = form_of(form);
    if (unicode::quick_check(f, text) == unicode::QuickCheck::yes) return false;
    thread_local std::vector<int32_t> changes;
    unicode::normalize_changes(f, text, storage, changes);
    // A change is relative to a cursor over the input: each character that is
    // not inserted takes the place of the one at the cursor, and one of
    // change -n also steps over the n after it.
    sources.clear();
    size_t at = 0;
    for (const int32_t change : changes) {
        if (change > 0 || at >= text.size()) {
            sources.push_back(kInserted);
            continue;
        }
        sources.push_back(uint32_t(at));
        for (int32_t k = 0; k <= -change && at < text.size(); ++k) at += unicode::utf8_len(uint8_t(text[at]));
    }
    return true;
}

void own_origins(std::string_view text, std::vector<Origin>& origins) {
    origins.clear();
    origins.reserve(text.size());
    uint32_t chars = 0;
    for (const char b : text) {
        chars += (uint8_t(b) & 0xC0) != 0x80;
        origins.push_back({chars - 1, chars});
    }
}

void realign(std::string_view out, const std::vector<uint32_t>& sources, const std::vector<Origin>& in,
             std::vector<Origin>& origins) {
    origins.clear();
    origins.reserve(out.size());
    size_t k = 0;
    for (size_t i = 0; i < out.size(); ++k) {
        const size_t len = unicode::utf8_len(uint8_t(out[i]));
        Origin o;
        if (sources[k] < kInsertedEmpty) {
            o = in[sources[k]];
        } else if (!origins.empty()) {
            o = origins.back();
        } else {
            size_t next = k;
            while (next < sources.size() && sources[next] >= kInsertedEmpty) ++next;
            o = next < sources.size() ? in[sources[next]] : in.empty() ? Origin{0, 0} : in.front();
            if (sources[k] == kInsertedEmpty) o.end = o.start;
        }
        origins.insert(origins.end(), len, o);
        i += len;
    }
}

namespace {

uint64_t word_at(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// 0x80 in exactly the bytes of w that are spaces: no carry crosses a byte,
// as each byte's sum stays below 0x100.
uint64_t spaces_of(uint64_t w) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kSpaces = 0x2020202020202020ull;
    const uint64_t t = w ^ kSpaces;
    return ~(((t & kLow7) + kLow7) | t | kLow7);
}

}  // namespace

void apply_metaspace(MetaspaceMode mode, bool with_prefix, std::string_view text, std::string& out) {
    out.clear();
    if (text.empty()) return;
    // A leading space becomes U+2581 itself, which already serves as the
    // pre-tokenizer's prefix.
    const bool prefix =
        with_prefix && (mode == MetaspaceMode::prepend_replace ||
                        (mode == MetaspaceMode::pre_tokenizer && text[0] != ' ' &&
                         !text.starts_with(kMetaspace)));
    const char* in = text.data();
    const size_t size = text.size();
    size_t spaces = 0, counted = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // The 0x80 bits moved down to 1 and summed into the top byte by a
        // multiplication: a popcount instruction is not in every x86-64.
        for (; counted + 8 <= size; counted += 8)
            spaces += (spaces_of(word_at(in + counted)) >> 7) * 0x0101010101010101ull >> 56;
    }
    for (; counted < size; ++counted) spaces += in[counted] == ' ';
    // Eight bytes at a time: a word without spaces (most words of CJK or
    // Cyrillic text; English ones hold one or two) is stored whole, and in
    // one with spaces the bytes between them are stored as the word
    // shifted, each space as U+2581.  Stores reach up to eight bytes past
    // what they keep: the slack at the end takes them.
    constexpr size_t kSlack = 8;
    out.resize(text.size() + 2 * spaces + (prefix ? kMetaspace.size() : 0) + kSlack);
    char* o = out.data();
    if (prefix) {
        std::memcpy(o, kMetaspace.data(), kMetaspace.size());
        o += kMetaspace.size();
    }
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= size; i += 8) {
            const uint64_t w = word_at(in + i);
            size_t from = 0;  // bytes of w stored so far
            for (uint64_t found = spaces_of(w); found != 0; found &= found - 1) {
                const size_t at = size_t(std::countr_zero(found)) >> 3;
                const uint64_t rest = w >> (8 * from);
                std::memcpy(o, &rest, 8);
                o += at - from;
                std::memcpy(o, kMetaspace.data(), kMetaspace.size());
                o += kMetaspace.size();
                from = at + 1;
            }
            if (from < 8) {
                const uint64_t rest = w >> (8 * from);
                std::memcpy(o, &rest, 8);
                o += 8 - from;
            }
        }
    }
    for (; i < size; ++i) {
        if (in[i] == ' ') {
            std::memcpy(o, kMetaspace.data(), kMetaspace.size());
            o += kMetaspace.size();
        } else {
            *o++ = in[i];
        }
    }
    out.resize(size_t(o - out.data()));
}

}  // namespace vantrel
