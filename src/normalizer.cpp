#include "normalizer.h"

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

void apply_metaspace(MetaspaceMode mode, bool with_prefix, std::string_view text, std::string& out) {
    out.clear();
    if (text.empty()) return;
    // A leading space becomes U+2581 itself, which already serves as the
    // pre-tokenizer's prefix.
    const bool prefix =
        with_prefix && (mode == MetaspaceMode::prepend_replace ||
                        (mode == MetaspaceMode::pre_tokenizer && text[0] != ' ' &&
                         !text.starts_with(kMetaspace)));
    size_t spaces = 0;
    for (char c : text) spaces += c == ' ';
    out.reserve(text.size() + 2 * spaces + (prefix ? kMetaspace.size() : 0));
    if (prefix) out.append(kMetaspace);
    // U+0020 never occurs inside a multi-byte UTF-8 sequence, so a byte scan
    // replaces exactly the space characters.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ' ') continue;
        out.append(text.substr(run, i - run));
        out.append(kMetaspace);
        run = i + 1;
    }
    out.append(text.substr(run));
}

}  // namespace vantrel
