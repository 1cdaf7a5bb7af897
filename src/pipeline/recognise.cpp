// Reading the normalizer, pre_tokenizer, decoder and model settings of a
// tokenizer file into a Pipeline.
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "../unicode/unicode.h"
#include "stages.h"

namespace vantrel {

using namespace pipeline;

namespace {

// The stage's type as a refusal names it: plain names as they are, others
// quoted.
std::string type_of(const json::Value& stage) {
    const json::Value* type = stage.find("type");
    if (!type || !type->is_string() || type->as_string().empty()) return "(no type)";
    const std::string_view name = type->as_string();
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return unicode::quoted(name);
    return std::string(name);
}

// A refusal: "unsupported <section>: <stage>[ with <setting>]".
bool refuse(std::string& error, std::string_view section, const json::Value& stage, std::string_view setting) {
    error = "unsupported " + std::string(section) + ": " + type_of(stage);
    if (!setting.empty()) error += " with " + std::string(setting);
    return false;
}

bool flag(const json::Value& stage, std::string_view key, bool absent) {
    const json::Value* v = stage.find(key);
    return v && v->is_bool() ? v->is_true() : absent;
}

// A string setting, or false when present and not a string.
bool string_setting(const json::Value& stage, std::string_view key, std::string& out) {
    const json::Value* v = stage.find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = std::string(v->as_string());
    return true;
}

// The stages of a value that may be a Sequence (nested ones flattened).
void flatten(const json::Value* value, std::string_view list_key, std::vector<const json::Value*>& out) {
    if (!value || value->is_null()) return;
    if (value->has_type("Sequence")) {
        const json::Value* list = value->find(list_key);
        if (list && list->is_array())
            for (size_t i = 0; i < list->size(); ++i) flatten(&list->at(i), list_key, out);
        return;
    }
    out.push_back(value);
}

bool compile(Regex& regex, std::string_view text, std::string_view section, const json::Value& stage,
             std::string& error) {
    std::string engine;
    if (regex.compile(text, engine)) return true;
    return refuse(error, section, stage, "pattern " + unicode::quoted(text) + " (" + engine + ")");
}

// A split pattern that a scanner reproduces (Matcher::letters_numbers_others).
constexpr std::string_view kLettersNumbersOthers =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";

// The bytes a match of `regex` can start with, as the engine's own start
// optimisation knows them; false when it knows none or the pattern can
// match the empty string (which starts anywhere).
bool first_bytes(const Regex& regex, std::bitset<256>& out) {
    const auto* code = static_cast<const pcre2_code_8*>(regex.code());
    uint32_t empty = 1;
    const uint8_t* bitmap = nullptr;
    if (!code || pcre2_pattern_info_8(code, PCRE2_INFO_MATCHEMPTY, &empty) != 0 || empty != 0) return false;
    if (pcre2_pattern_info_8(code, PCRE2_INFO_FIRSTBITMAP, &bitmap) != 0 || !bitmap) return false;
    for (size_t b = 0; b < 256; ++b) out[b] = (bitmap[b / 8] >> (b % 8)) & 1;
    return true;
}

// A {"String": ...} or {"Regex": ...} pattern.
bool read_pattern(const json::Value& stage, std::string_view section, Pattern& out, std::string& error) {
    const json::Value* pattern = stage.find("pattern");
    const json::Value* literal = pattern ? pattern->find("String") : nullptr;
    const json::Value* regex = pattern ? pattern->find("Regex") : nullptr;
    if (literal && literal->is_string()) {
        out.matcher = Matcher::literal;
        out.literal = std::string(literal->as_string());
        return true;
    }
    if (regex && regex->is_string()) {
        // Each match of \s+ is a maximal run of white space (no empty one);
        // the decoders replace through the engine alone.
        if (regex->as_string() == R"(\s+)" && section != "decoder") {
            out.matcher = Matcher::white_space_runs;
            return true;
        }
        if (regex->as_string() == kLettersNumbersOthers && section != "decoder") {
            out.matcher = Matcher::letters_numbers_others;
            return true;
        }
        out.matcher = Matcher::regex;
        if (!compile(out.regex, regex->as_string(), section, stage, error)) return false;
        out.first_bytes_known = first_bytes(out.regex, out.first_bytes);
        for (int b = 0; b < 256 && out.first_bytes_known; ++b) {
            std::string spelled;
            unicode::append_utf8(spelled, alphabet_char(uint8_t(b)));
            for (const char c : spelled) out.spelled_first_bytes[b] = out.spelled_first_bytes[b] || out.first_bytes[uint8_t(c)];
        }
        return true;
    }
    return refuse(error, section, stage, "a pattern that is neither String nor Regex");
}

bool read_behavior(const json::Value& stage, Behavior& out, std::string& error) {
    const json::Value* v = stage.find("behavior");
    const std::string_view name = v && v->is_string() ? v->as_string() : std::string_view();
    if (name == "Removed") out = Behavior::removed;
    else if (name == "Isolated") out = Behavior::isolated;
    else if (name == "MergedWithPrevious") out = Behavior::merged_with_previous;
    else if (name == "MergedWithNext") out = Behavior::merged_with_next;
    else if (name == "Contiguous") out = Behavior::contiguous;
    else return refuse(error, "pre_tokenizer", stage, "behavior " + unicode::quoted(name));
    return true;
}

bool read_prepend(const json::Value& stage, std::string_view section, Prepend& out, std::string& error) {
    const json::Value* scheme = stage.find("prepend_scheme");
    if (scheme && !scheme->is_null()) {
        const std::string_view name = scheme->is_string() ? scheme->as_string() : std::string_view();
        if (name == "always") out = Prepend::always;
        else if (name == "first") out = Prepend::first;
        else if (name == "never") out = Prepend::never;
        else return refuse(error, section, stage, "prepend_scheme " + unicode::quoted(name));
        return true;
    }
    // Files older than prepend_scheme say it with add_prefix_space.
    out = flag(stage, "add_prefix_space", true) ? Prepend::always : Prepend::never;
    return true;
}

bool read_replace(const json::Value& stage, std::string_view section, Pattern& pattern, std::string& content,
                  std::string& error) {
    if (!read_pattern(stage, section, pattern, error)) return false;
    return string_setting(stage, "content", content) || refuse(error, section, stage, "content");
}

// The replacement character (U+2581 by default) and the prepend scheme.
bool read_metaspace(const json::Value& stage, std::string_view section, std::string& replacement,
                    Prepend& prepend, std::string& error) {
    replacement = "\xE2\x96\x81";
    if (!string_setting(stage, "replacement", replacement) || single_character(replacement) == kNone)
        return refuse(error, section, stage, "replacement that is not one character");
    return read_prepend(stage, section, prepend, error);
}

bool read_normalizer(const json::Value& stage, NormalizerStage& out, std::string& error) {
    const std::string type = type_of(stage);
    if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
        out.kind = NormalizerKind::normal_form;
        out.form = type == "NFC" ? NormalForm::nfc : type == "NFD" ? NormalForm::nfd
                 : type == "NFKC" ? NormalForm::nfkc : NormalForm::nfkd;
    } else if (type == "Lowercase") {
        out.kind = NormalizerKind::lowercase;
    } else if (type == "Strip") {
        out.kind = NormalizerKind::strip;
        out.left = flag(stage, "strip_left", true);
        out.right = flag(stage, "strip_right", true);
    } else if (type == "StripAccents") {
        out.kind = NormalizerKind::strip_accents;
    } else if (type == "Replace") {
        out.kind = NormalizerKind::replace;
        return read_replace(stage, "normalizer", out.pattern, out.content, error);
    } else if (type == "Prepend") {
        out.kind = NormalizerKind::prepend;
        if (!string_setting(stage, "prepend", out.content)) return refuse(error, "normalizer", stage, "prepend");
    } else {
        return refuse(error, "normalizer", stage, "");
    }
    return true;
}

// A Split over one character class.
PreTokenizerStage char_split(Matcher matcher, Behavior behavior) {
    PreTokenizerStage s;
        s.kind = PreTokenizerKind::split;
    s.pattern.matcher = matcher;
    s.behavior = behavior;
    return s;
}

bool read_pre_tokenizer(const json::Value& stage, std::vector<PreTokenizerStage>& out, std::string& error) {
    const std::string type = type_of(stage);
    if (type == "Split") {
        PreTokenizerStage s;
        s.kind = PreTokenizerKind::split;
        if (!read_pattern(stage, "pre_tokenizer", s.pattern, error) || !read_behavior(stage, s.behavior, error))
            return false;
        s.invert = flag(stage, "invert", false);
        out.push_back(std::move(s));
    } else if (type == "Punctuation") {
        Behavior behavior = Behavior::isolated;
        if (stage.find("behavior") && !read_behavior(stage, behavior, error)) return false;
        out.push_back(char_split(Matcher::punctuation, behavior));
    } else if (type == "Digits") {
        out.push_back(char_split(Matcher::number,
                                 flag(stage, "individual_digits", false) ? Behavior::isolated : Behavior::contiguous));
    } else if (type == "Whitespace") {
        PreTokenizerStage s = char_split(Matcher::words, Behavior::removed);
        s.invert = true;
        out.push_back(std::move(s));
    } else if (type == "WhitespaceSplit") {
        out.push_back(char_split(Matcher::white_space, Behavior::removed));
    } else if (type == "BertPreTokenizer") {
        out.push_back(char_split(Matcher::white_space, Behavior::removed));
        out.push_back(char_split(Matcher::punctuation, Behavior::isolated));
    } else if (type == "CharDelimiterSplit") {
        std::string delimiter;
        if (!string_setting(stage, "delimiter", delimiter) || delimiter.empty())
            return refuse(error, "pre_tokenizer", stage, "delimiter");
        PreTokenizerStage s;
        s.kind = PreTokenizerKind::split;
        s.pattern.literal = delimiter;
        s.behavior = Behavior::removed;
        out.push_back(std::move(s));
    } else if (type == "ByteLevel") {
        PreTokenizerStage s;
        s.kind = PreTokenizerKind::byte_level;
        s.add_prefix_space = flag(stage, "add_prefix_space", true);
        s.use_regex = flag(stage, "use_regex", true);
        out.push_back(std::move(s));
    } else if (type == "Metaspace") {
        PreTokenizerStage s;
        s.kind = PreTokenizerKind::metaspace;
        if (!read_metaspace(stage, "pre_tokenizer", s.replacement, s.prepend, error)) return false;
        s.split_pieces = flag(stage, "split", true);
        out.push_back(std::move(s));
    } else {
        return refuse(error, "pre_tokenizer", stage, "");
    }
    return true;
}

bool read_decoder(const json::Value& stage, DecoderStage& out, std::string& error) {
    const std::string type = type_of(stage);
    if (type == "ByteLevel") {
        out.kind = DecoderKind::byte_level;
    } else if (type == "Metaspace") {
        out.kind = DecoderKind::metaspace;
        return read_metaspace(stage, "decoder", out.content, out.prepend, error);
    } else if (type == "Replace") {
        out.kind = DecoderKind::replace;
        return read_replace(stage, "decoder", out.pattern, out.content, error);
    } else if (type == "ByteFallback") {
        out.kind = DecoderKind::byte_fallback;
    } else if (type == "Fuse") {
        out.kind = DecoderKind::fuse;
    } else if (type == "Strip") {
        out.kind = DecoderKind::strip;
        std::string content;
        const json::Value* start = stage.find("start");
        const json::Value* stop = stage.find("stop");
        if (!string_setting(stage, "content", content) || (out.strip_char = single_character(content)) == kNone ||
            !start || !start->is_uint() || !stop || !stop->is_uint())
            return refuse(error, "decoder", stage, "settings other than one character and two counts");
        out.strip_start = size_t(start->as_uint());
        out.strip_stop = size_t(stop->as_uint());
    } else if (type == "BPEDecoder") {
        out.kind = DecoderKind::bpe_suffix;
        out.content = "</w>";
        if (!string_setting(stage, "suffix", out.content)) return refuse(error, "decoder", stage, "suffix");
    } else {
        return refuse(error, "decoder", stage, "");
    }
    return true;
}

}  // namespace

namespace pipeline {

uint32_t single_character(std::string_view s) {
    if (s.empty()) return kNone;
    size_t len;
    const uint32_t c = unicode::decode_utf8(reinterpret_cast<const uint8_t*>(s.data()), len);
    return len == s.size() ? c : kNone;
}

namespace {

// Bytes that are printable Latin-1 stand for themselves; the other 68 take
// the code points 256.. in increasing byte order.
constexpr uint32_t kAlphabetChars = 324;

struct Alphabet {
    uint32_t char_of[256];
    int16_t byte_of[kAlphabetChars];
    Alphabet() {
        uint32_t next = 256;
        for (int16_t& b : byte_of) b = -1;
        for (int b = 0; b < 256; ++b) {
            const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            char_of[b] = self ? uint32_t(b) : next++;
            byte_of[char_of[b]] = int16_t(b);
        }
    }
};

const Alphabet& alphabet() {
    static const Alphabet a;
    return a;
}

}  // namespace

uint32_t alphabet_char(uint8_t byte) { return alphabet().char_of[byte]; }
int alphabet_byte(uint32_t c) { return c < kAlphabetChars ? alphabet().byte_of[c] : -1; }

size_t alphabet_bytes(std::string_view spelling, char* out) {
    // The alphabet's characters are of one or two bytes: decoded here, and
    // read by table.
    const int16_t* to_byte = alphabet().byte_of;
    const auto* p = reinterpret_cast<const uint8_t*>(spelling.data());
    bool spelled = true;
    size_t n = 0;
    for (size_t i = 0; i < spelling.size(); ++n) {
        uint32_t c = p[i++];
        if (c >= 0x80) c = c < 0xE0 && i < spelling.size() ? (c & 0x1F) << 6 | (p[i++] & 0x3F) : kAlphabetChars;
        const int b = c < kAlphabetChars ? to_byte[c] : -1;
        spelled &= b >= 0;
        out[n] = char(b);
    }
    return spelled ? n : std::string_view::npos;
}

}  // namespace pipeline

std::shared_ptr<Pipeline> recognise_pipeline(const json::Value& root, std::string& error) {
    auto p = std::make_shared<Pipeline>();
    std::vector<const json::Value*> stages;
    flatten(root.find("normalizer"), "normalizers", stages);
    for (const json::Value* stage : stages) {
        NormalizerStage s;
        if (!read_normalizer(*stage, s, error)) return nullptr;
        p->normalizers.push_back(std::move(s));
    }
    stages.clear();
    flatten(root.find("pre_tokenizer"), "pretokenizers", stages);
    for (const json::Value* stage : stages)
        if (!read_pre_tokenizer(*stage, p->pre_tokenizers, error)) return nullptr;
    stages.clear();
    const json::Value* decoder = root.find("decoder");
    p->has_decoder = decoder && !decoder->is_null();
    flatten(decoder, "decoders", stages);
    for (const json::Value* stage : stages) {
        DecoderStage s;
        if (!read_decoder(*stage, s, error)) return nullptr;
        p->decoders.push_back(std::move(s));
    }

    const json::Value& model = *root.find("model");
    if (!string_setting(model, "continuing_subword_prefix", p->prefix) ||
        !string_setting(model, "end_of_word_suffix", p->suffix)) {
        error = "unsupported model: BPE with a subword affix that is not a string";
        return nullptr;
    }
    p->fuse_unk = flag(model, "fuse_unk", false);
    p->byte_fallback = flag(model, "byte_fallback", false);
    p->ignore_merges = flag(model, "ignore_merges", false);

    // The last ByteLevel stage hands the model alphabet text only when a stage
    // after it reads the pieces or the model looks its characters up.
    size_t last_byte_level = SIZE_MAX;
    for (size_t i = 0; i < p->pre_tokenizers.size(); ++i)
        if (p->pre_tokenizers[i].kind == PreTokenizerKind::byte_level) last_byte_level = i;
    p->byte_level = last_byte_level != SIZE_MAX;
    // A Metaspace stage after it writes a character outside the alphabet.
    bool metaspace_after = false;
    for (size_t i = last_byte_level + 1; p->byte_level && i < p->pre_tokenizers.size(); ++i)
        metaspace_after |= p->pre_tokenizers[i].kind == PreTokenizerKind::metaspace;
    p->byte_pieces =
        p->byte_level && !metaspace_after && !p->byte_fallback && p->prefix.empty() && p->suffix.empty();
    if (p->byte_pieces && last_byte_level + 1 == p->pre_tokenizers.size())
        p->pre_tokenizers[last_byte_level].to_alphabet = false;
    return p;
}

bool tables_decode_as(const json::Value* decoder, bool byte_fallback) {
    std::vector<const json::Value*> stages;
    flatten(decoder, "decoders", stages);
    if (stages.empty()) return true;
    if (!byte_fallback) return stages.size() == 1 && stages[0]->has_type("ByteLevel");
    const json::Value* pattern = stages[0]->find("pattern");
    const bool replace = stages[0]->has_type("Replace") && pattern && pattern->has_string("String", "\xE2\x96\x81") &&
                         stages[0]->has_string("content", " ");
    if (stages.size() < 3 || !replace || !stages[1]->has_type("ByteFallback") || !stages[2]->has_type("Fuse"))
        return false;
    if (stages.size() == 3) return true;
    const json::Value* start = stages[3]->find("start");
    const json::Value* stop = stages[3]->find("stop");
    return stages.size() == 4 && stages[3]->has_type("Strip") && stages[3]->has_string("content", " ") && start &&
           start->is_uint() && start->as_uint() == 1 && stop && stop->is_uint() && stop->as_uint() == 0;
}

bool spells_byte_level(const Pipeline& p) { return p.byte_level; }

size_t subword_prefix_length(const Pipeline& p) { return p.prefix.size(); }

namespace {

// Pipeline::char_ids: the keys of each character of the vocabulary's
// strings, spelled as encode_characters spells them.  A key holds its
// character, so one that no string contains has no key in the vocabulary.
template <class IdOf>
void read_character_ids(Pipeline& p, const IdOf& id_of) {
    std::string key;
    for (const auto& [token, id] : p.token_ids) {
        for (size_t i = 0; i < token.size();) {
            size_t len;
            const uint32_t c = unicode::decode_utf8(reinterpret_cast<const uint8_t*>(token.data()) + i, len);
            const std::string_view spelled = std::string_view(token).substr(i, len);
            i += len;
            if (p.char_ids.count(c)) continue;
            CharIds ids;
            for (int k = 0; k < 4; ++k) {
                key.assign(k & 1 ? p.prefix : "");
                key += spelled;
                if (k & 2) key += p.suffix;
                ids.ids[k] = id_of(key);
            }
            p.char_ids.emplace(c, ids);
        }
    }
    p.low_char_ids.assign(Pipeline::kLowChars, CharIds{{kNone, kNone, kNone, kNone}});
    p.bmp_chars.reset();
    for (const auto& [c, ids] : p.char_ids) {
        if (c < Pipeline::kLowChars) p.low_char_ids[c] = ids;
        if (c < 0x10000) p.bmp_chars.set(c);
    }
}

}  // namespace

void read_vocabulary(Pipeline& p, const json::Value& root, uint64_t n_vocab) {
    const json::Value& model = *root.find("model");
    p.tokens.assign(n_vocab, std::string());
    p.named.assign(n_vocab, false);
    const json::Value* vocab = model.find("vocab");
    p.token_ids.reserve(vocab->size());
    for (size_t i = 0; i < vocab->size(); ++i) {
        const json::Member& m = vocab->member(i);
        if (!m.value.is_uint() || m.value.as_uint() >= n_vocab) continue;
        const uint32_t id = uint32_t(m.value.as_uint());
        p.tokens[id] = std::string(m.key);
        p.named[id] = true;
        p.token_ids.emplace(std::string(m.key), id);
    }
    // Decoding names an id by its added token first; the model only knows
    // its own vocabulary.
    const json::Value* added = root.find("added_tokens");
    for (size_t i = 0; added && added->is_array() && i < added->size(); ++i) {
        const json::Value* id = added->at(i).find("id");
        const json::Value* content = added->at(i).find("content");
        if (!id || !id->is_uint() || id->as_uint() >= n_vocab || !content || !content->is_string()) continue;
        p.tokens[id->as_uint()] = std::string(content->as_string());
        p.named[id->as_uint()] = true;
    }
    const auto id_of = [&](const std::string& s) {
        const auto it = p.token_ids.find(s);
        return it == p.token_ids.end() ? kNone : it->second;
    };
    std::string unk;
    p.unk = string_setting(model, "unk_token", unk) && !unk.empty() ? id_of(unk) : kNone;
    bool every_byte = true;
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        p.byte_tokens[b] = id_of(name);
        std::string c;
        unicode::append_utf8(c, alphabet_char(uint8_t(b)));
        every_byte &= id_of(c) != kNone;
    }
    // The byte merger drops a byte without a token where the model would
    // put unk in its place.
    if (p.byte_pieces && p.unk != kNone && !every_byte) {
        p.byte_pieces = false;
        for (PreTokenizerStage& s : p.pre_tokenizers) s.to_alphabet = true;
    }
    if (!p.byte_pieces) read_character_ids(p, id_of);
}

void read_merges(Pipeline& p, const TokenizerModel& model) {
    if (p.byte_pieces && !p.ignore_merges) {
        p.joins.build(model);
    } else if (p.byte_level && !p.ignore_merges && !p.byte_fallback && p.prefix.empty()) {
        p.cut_spelled = true;
        for (int b = 0; b < 256; ++b) {
            const CharIds* known = p.ids_of_char(alphabet_char(uint8_t(b)));
            p.spelled_symbols[b] = known && std::none_of(std::begin(known->ids), std::end(known->ids),
                                                         [](uint32_t id) { return id == kNone; });
        }
    }
    p.unk_alone = p.unk != kNone && std::none_of(model.merges.begin(), model.merges.end(), [&](const MergeRule& r) {
        return r.left == p.unk || r.right == p.unk;
    });
}

}  // namespace vantrel
