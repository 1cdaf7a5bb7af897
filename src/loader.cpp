#include "loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <new>

#include "encode.h"
#include "normalizer.h"
#include "pipeline/pipeline.h"
#include "pool.h"
#include "pretokenizer.h"
#include "unicode/unicode.h"

namespace vantrel {

namespace {

constexpr std::string_view kMetaspace = "\xE2\x96\x81";  // U+2581

// Ids are uint32 and 0xFFFFFFFF means none, so the largest usable id is
// 0xFFFFFFFE.
constexpr uint64_t kMaxVocab = 0xFFFFFFFFull;

// Every per-id table costs about 40 bytes an id while loading, so one sparse
// id turns a file of a few bytes into gigabytes.  Real vocabularies stay far
// below 2^22 ids (4,194,304: 160 MiB of tables); above that the ids must be
// backed by the file itself, at least one named token for every two ids, so
// the memory stays proportional to the file's size.
constexpr uint64_t kSparseVocabLimit = uint64_t(1) << 22;

// ---------------------------------------------------------------- reading

std::string os_error_text(int code) {
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The whole file, or false with the reason in `error` (and the errno in
// `os_error` when the system refused to open or read it).  The file is read
// once; a regular file whose size, times or identity differ after the read
// from what they were before it, or that did not hold the size it reported,
// was written while being read and is refused rather than parsed torn.
bool read_file(const std::string& path, std::string& text, std::string& error, int& os_error) {
    os_error = 0;
    if (path.find('\0') != std::string::npos) {
        error = "file name contained an unexpected NUL byte";
        return false;
    }
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        os_error = errno;
        error = os_error_text(os_error);
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat before, after;
    if (::fstat(fd, &before) != 0) {
        os_error = errno;
        error = os_error_text(os_error);
        return false;
    }
    const bool regular = S_ISREG(before.st_mode);
    // One spare byte lets the end-of-file read happen without growing, and
    // shows a file that grew.
    text.resize(regular && before.st_size > 0 ? size_t(before.st_size) + 1 : 4096);
    size_t filled = 0;
    for (;;) {
        if (filled == text.size()) text.resize(text.size() * 2);
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n > 0) {
            filled += size_t(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            os_error = errno;
            error = os_error_text(os_error);
            return false;
        }
    }
    text.resize(filled);
    if (regular && (::fstat(fd, &after) != 0 || !same_file_state(before, after) ||
                    filled != size_t(before.st_size))) {
        error = "the file changed while it was being read";
        return false;
    }
    return true;
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// A JSON value as a message shows it.
std::string describe(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::null: return "null";
        case json::Kind::boolean: return v.is_true() ? "true" : "false";
        case json::Kind::uint: return std::to_string(v.as_uint());
        case json::Kind::sint: return std::to_string(v.as_sint());
        case json::Kind::real: {
            char text[32];
            const auto end = std::to_chars(text, text + sizeof text, v.as_real()).ptr;
            std::string shown(text, end);
            // 5.0 stays visibly a real number.
            if (shown.find_first_of(".eni") == std::string::npos) shown += ".0";
            return shown;
        }
        case json::Kind::string: return "the string " + unicode::quoted(v.as_string());
        case json::Kind::array: return "a list";
        case json::Kind::object: return "an object";
    }
    return "?";
}

// Token ids are unsigned 32-bit integers in the reference as here; any other
// value is a broken file (a torn write, a hand edit), not an id to guess.
bool is_token_id(const json::Value& v) { return v.is_uint() && v.as_uint() <= 0xFFFFFFFFull; }

// ------------------------------------------------------ model-section checks

// Settings of the model section that would change ids and that no path
// reproduces.
bool check_model_settings(const json::Value& model, std::string& error) {
    const json::Value* type = model.find("type");
    if (type && !(type->is_string() && type->as_string() == "BPE")) {
        error = "unsupported model type " +
                (type->is_string() ? unicode::quoted(type->as_string()) : std::string("(not a string)")) +
                ": only BPE models are supported";
        return false;
    }
    if (const json::Value* dropout = model.find("dropout")) {
        const bool zero = dropout->is_null() || (dropout->is_uint() && dropout->as_uint() == 0) ||
                          (dropout->kind() == json::Kind::real && dropout->as_real() == 0.0);
        if (!zero) {
            error =
                "unsupported model setting dropout: BPE dropout is random, vantrel encodes "
                "deterministically";
            return false;
        }
    }
    // The switches are read as "true or not", so another value must not
    // silently become false.
    for (std::string_view key : {"byte_fallback", "fuse_unk", "ignore_merges"}) {
        const json::Value* v = model.find(key);
        if (!v || v->is_null() || v->is_bool()) continue;
        error = "model." + std::string(key) + ": " + describe(*v) + " is not true or false";
        return false;
    }
    const json::Value* unk = model.find("unk_token");
    if (unk && !unk->is_null() && !unk->is_string()) {
        error = "model.unk_token: " + describe(*unk) + " is not a string";
        return false;
    }
    return true;
}

// ------------------------------------------------------------ stage shapes

// The stage list of a Sequence: present and a list of objects, each inner
// Sequence with its own list.
bool check_stage_list(const json::Value& stage, std::string_view key, const std::string& where,
                      std::string& error) {
    const json::Value* list = stage.find(key);
    if (list && list->is_array()) {
        for (size_t i = 0; i < list->size(); ++i) {
            const json::Value& inner = list->at(i);
            const std::string at = where + "." + std::string(key) + "[" + std::to_string(i) + "]";
            if (!inner.is_object()) {
                error = at + ": " + describe(inner) + " is not an object";
                return false;
            }
            if (inner.has_type("Sequence") && !check_stage_list(inner, key, at, error)) return false;
        }
        return true;
    }
    error = where + ": a Sequence needs \"" + std::string(key) + "\" as a list" +
            (list ? std::string(", not ") + describe(*list) : std::string());
    return false;
}

enum class Field : uint8_t { list, object, flag, optional_flag, named_id };

bool field_fits(const json::Value* v, Field kind) {
    switch (kind) {
        case Field::list: return v && v->is_array();
        case Field::object: return v && v->is_object();
        case Field::flag: return v && v->is_bool();
        case Field::optional_flag: return !v || v->is_bool();
        case Field::named_id:  // ["[CLS]", 101]
            return v && v->is_array() && v->size() == 2 && v->at(0).is_string() && is_token_id(v->at(1));
    }
    return false;
}

struct PostProcessorShape {
    std::string_view type;
    struct {
        std::string_view key;
        Field kind;
    } fields[3];
};

constexpr PostProcessorShape kPostProcessors[] = {
    {"TemplateProcessing", {{"single", Field::list}, {"pair", Field::list}, {"special_tokens", Field::object}}},
    {"BertProcessing", {{"sep", Field::named_id}, {"cls", Field::named_id}}},
    {"RobertaProcessing", {{"sep", Field::named_id}, {"cls", Field::named_id}}},
    {"ByteLevel", {{"add_prefix_space", Field::flag}, {"trim_offsets", Field::flag}, {"use_regex", Field::optional_flag}}},
    {"Sequence", {{"processors", Field::list}}},
};

// The first field of `shape` that `stage` lacks or holds in another form,
// or an empty view when every field fits.
std::string_view misfit(const json::Value& stage, const PostProcessorShape& shape) {
    for (const auto& f : shape.fields)
        if (!f.key.empty() && !field_fits(stage.find(f.key), f.kind)) return f.key;
    return {};
}

// A post-processor is one of the reference's five kinds with the fields
// that kind must have (a stage without "type" is whichever kind its fields
// fit); a Sequence's processors are checked the same way.
bool check_post_processor(const json::Value& stage, const std::string& where, std::string& error) {
    if (!stage.is_object()) {
        error = where + ": " + describe(stage) + " is not an object";
        return false;
    }
    const json::Value* type = stage.find("type");
    const PostProcessorShape* shape = nullptr;
    if (!type) {
        for (const PostProcessorShape& s : kPostProcessors)
            if (misfit(stage, s).empty()) shape = &s;
        if (!shape) {
            error = where + ": no \"type\" and not the fields of any post-processor";
            return false;
        }
    } else {
        for (const PostProcessorShape& s : kPostProcessors)
            if (type->is_string() && type->as_string() == s.type) shape = &s;
        if (!shape) {
            error = where + ": unknown post-processor type " +
                    (type->is_string() ? unicode::quoted(type->as_string()) : describe(*type));
            return false;
        }
        if (const std::string_view key = misfit(stage, *shape); !key.empty()) {
            error = where + " (" + std::string(shape->type) + "): \"" + std::string(key) + "\" is " +
                    (stage.find(key) ? "malformed: " + describe(*stage.find(key)) : std::string("missing"));
            return false;
        }
    }
    if (shape->type != "Sequence") return true;
    const json::Value& list = *stage.find("processors");
    for (size_t i = 0; i < list.size(); ++i)
        if (!check_post_processor(list.at(i), where + ".processors[" + std::to_string(i) + "]", error))
            return false;
    return true;
}

// Shapes of the pipeline stages that the reference refuses to load: a
// Sequence without its list, a post-processor of no known kind or without
// its fields.  Which stages are reproduced is decided later, by recognition.
bool check_stage_shapes(const json::Value& root, std::string& error) {
    const struct {
        std::string_view stage, list;
    } sequences[] = {{"normalizer", "normalizers"}, {"pre_tokenizer", "pretokenizers"}, {"decoder", "decoders"}};
    for (const auto& s : sequences) {
        const json::Value* stage = root.find(s.stage);
        if (stage && stage->has_type("Sequence") &&
            !check_stage_list(*stage, s.list, std::string(s.stage), error))
            return false;
    }
    const json::Value* post = root.find("post_processor");
    return !post || post->is_null() || check_post_processor(*post, "post_processor", error);
}

bool is_space_strip(const json::Value& decoder) {
    return decoder.has_type("Strip") && decoder.has_string("content", " ");
}

bool strips_leading_space(const json::Value* decoder) {
    if (!decoder) return false;
    if (is_space_strip(*decoder)) return true;
    if (!decoder->has_type("Sequence")) return false;
    const json::Value* list = decoder->find("decoders");
    if (!list || !list->is_array()) return false;
    for (size_t i = 0; i < list->size(); ++i)
        if (is_space_strip(list->at(i))) return true;
    return false;
}

// ------------------------------------------------------------ table builder

template <class Slots>
void empty_slots(Slots& slots, size_t min_slots, const typename Slots::value_type& empty, uint64_t& mask) {
    size_t n = 16;
    while (n < min_slots) n <<= 1;
    mask = n - 1;
    slots.assign(n, empty);
}

// Hash of a vocabulary string for the loader's own map: whole words and,
// for the tail, overlapping loads inside the string instead of a byte loop.
uint64_t key_hash(std::string_view key) {
    const char* p = key.data();
    const size_t n = key.size();
    auto load64 = [](const char* q) { uint64_t w; std::memcpy(&w, q, 8); return w; };
    auto load32 = [](const char* q) { uint32_t w; std::memcpy(&w, q, 4); return uint64_t(w); };
    uint64_t h = 0x9e3779b97f4a7c15ull ^ (uint64_t(n) * 0xff51afd7ed558ccdull);
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 < n; i += 8) h = mix64(h ^ load64(p + i));
        return mix64(h ^ load64(p + n - 8));
    }
    uint64_t w = 0;
    if (n >= 4) w = load32(p) | (load32(p + n - 4) << 32);
    else if (n > 0) w = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 | uint64_t(uint8_t(p[n - 1])) << 16;
    return mix64(h ^ w);
}

// Vocabulary string -> id, open addressing over string views into the JSON
// tree; at most half full, built once at its final size.  Loading is bound
// by cache misses on this map, so a slot carries the key's first bytes
// (most tokens fit) and callers hash ahead and prefetch.
class VocabMap {
public:
    explicit VocabMap(size_t entries) { empty_slots(slots_, 2 * entries, Slot{}, mask_); }

    const void* slot_address(uint64_t hash) const { return &slots_[hash & mask_]; }

    // Keys of one JSON object are distinct, so insertion never meets its key.
    void insert(std::string_view key, uint64_t hash, uint32_t id) {
        uint64_t i = hash & mask_;
        while (slots_[i].data) i = (i + 1) & mask_;
        Slot& s = slots_[i];
        s.data = key.data() ? key.data() : "";
        s.size = uint32_t(key.size());
        s.id = id;
        std::memcpy(s.head, key.data(), std::min(key.size(), sizeof s.head));
    }

    bool find(std::string_view key, uint64_t hash, uint32_t& id) const {
        const size_t head = std::min(key.size(), sizeof(Slot::head));
        uint64_t q[2] = {0, 0};
        std::memcpy(q, key.data(), head);
        for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.data) return false;
            if (s.size == key.size() && s.head[0] == q[0] && s.head[1] == q[1] &&
                (key.size() <= sizeof s.head ||
                 std::memcmp(s.data + head, key.data() + head, key.size() - head) == 0)) {
                id = s.id;
                return true;
            }
        }
    }

private:
    struct Slot {
        const char* data = nullptr;  // null = empty
        uint32_t size = 0;
        uint32_t id = 0;
        uint64_t head[2] = {0, 0};  // the key's first 16 bytes, zero-padded
    };
    std::vector<Slot> slots_;
    uint64_t mask_ = 0;
};

// Byte-level alphabet, character -> byte: -1 outside the alphabet.  Bytes
// that are printable Latin-1 stand for themselves; the other 68 take the
// code points 256.. in increasing byte order.
struct ByteAlphabet {
    int16_t byte_of[324];
    ByteAlphabet() {
        int next = 256;
        for (int c = 0; c < 324; ++c) byte_of[c] = -1;
        for (int b = 0; b < 256; ++b) {
            const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            byte_of[self ? b : next++] = int16_t(b);
        }
    }
    int byte(uint32_t c) const { return c < 324 ? byte_of[c] : -1; }
};

const ByteAlphabet& byte_alphabet() {
    static const ByteAlphabet alphabet;
    return alphabet;
}

// Decoded bytes of a vocabulary string, appended to `out`.
void append_decoded(std::string_view s, bool byte_fallback, std::vector<uint8_t>& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    if (byte_fallback) {
        const int b = byte_token(s);
        if (b >= 0) {
            out.push_back(uint8_t(b));
            return;
        }
        size_t run = 0;
        for (size_t i = 0; i + 3 <= s.size();) {
            if (s.compare(i, 3, kMetaspace) == 0) {
                out.insert(out.end(), p + run, p + i);
                out.push_back(' ');
                i += 3;
                run = i;
            } else {
                ++i;
            }
        }
        out.insert(out.end(), p + run, p + s.size());
        return;
    }
    const ByteAlphabet& alphabet = byte_alphabet();
    for (size_t i = 0; i < s.size();) {
        size_t len;
        const uint32_t c = unicode::decode_utf8(p + i, len);
        const int b = alphabet.byte(c);
        if (b >= 0) out.push_back(uint8_t(b));
        else out.insert(out.end(), p + i, p + i + len);
        i += len;
    }
}

// The single character of `s`, or kNone when `s` is not exactly one.
uint32_t single_char(std::string_view s) {
    if (s.empty()) return kNone;
    size_t len;
    const uint32_t c = unicode::decode_utf8(reinterpret_cast<const uint8_t*>(s.data()), len);
    return len == s.size() ? c : kNone;
}

uint32_t vocab_id(const json::Value& v) { return v.is_uint() ? uint32_t(v.as_uint()) : 0; }

// Where an id's bytes come from.  Vocabulary files list tokens in id order,
// so walking these views by id reads the file's text front to back.
struct IdSource {
    const char* data = nullptr;  // null: no string names the id
    uint32_t size = 0;
    bool verbatim = false;     // an added token's content, taken as it is
    bool in_alphabet = false;  // last one-character string is an alphabet character
    std::string_view text() const { return {data, size}; }
};

void build_char_table(const std::vector<CharSlot>& entries, CharTable& table) {
    empty_slots(table.slots, 2 * entries.size(), CharSlot{kNone, kNone}, table.mask);
    for (const CharSlot& e : entries) {
        uint64_t i = mix64(e.code_point) & table.mask;
        while (table.slots[i].code_point != kNone) i = (i + 1) & table.mask;
        table.slots[i] = e;
    }
}

std::string_view decoded(const TokenizerModel& m, uint32_t id) {
    const DecodeSpan s = m.decode_spans[id];
    return {reinterpret_cast<const char*>(m.decode_bytes.data()) + s.offset, s.length};
}

// Lower id wins when two ids decode to the same bytes.  Each id's slot is
// hashed and requested kAhead ids before its probe: the table is larger
// than the cache and the ids land on it at random.
void build_piece_table(TokenizerModel& m, size_t pieces) {
    PieceTable& t = m.piece_ids;
    empty_slots(t.slots, 2 * pieces, kNone, t.mask);
    constexpr uint32_t kAhead = 16;
    uint64_t hashes[kAhead];
    const auto request = [&](uint32_t id) {
        hashes[id % kAhead] = hash_bytes(decoded(m, id));
        __builtin_prefetch(&t.slots[hashes[id % kAhead] & t.mask], 1);
    };
    for (uint32_t id = 0; id < std::min<uint64_t>(kAhead, m.n_vocab); ++id) request(id);
    for (uint32_t id = 0; id < m.n_vocab; ++id) {
        uint64_t i = hashes[id % kAhead] & t.mask;
        if (id + kAhead < m.n_vocab) request(id + kAhead);
        const std::string_view bytes = decoded(m, id);
        if (bytes.empty()) continue;
        while (t.slots[i] != kNone && decoded(m, t.slots[i]) != bytes) i = (i + 1) & t.mask;
        if (t.slots[i] == kNone) t.slots[i] = id;
    }
    m.has_piece_ids = true;
}

// The text that a byte-fallback token stands for in the metaspace text the
// encoder cuts: its decoded bytes with U+2581 for each space.  Most tokens
// hold no space and are their own spelling; the others are spelled in `out`.
std::string_view metaspace_spelling(std::string_view bytes, std::string& out) {
    size_t space = bytes.find(' ');
    if (space == std::string_view::npos) return bytes;
    out.clear();
    for (size_t from = 0;; from = space + 1, space = bytes.find(' ', from)) {
        out.append(bytes.substr(from, space - from));
        if (space == std::string_view::npos) return out;
        out.append(kMetaspace);
    }
}

// Whether merging token id's own text gives back exactly id.  A
// byte-fallback token's text is its metaspace spelling (in `spelling`).
bool merges_to_itself(const TokenizerModel& m, MergeScratch& scratch, std::string& spelling, uint32_t id) {
    std::string_view bytes = decoded(m, id);
    if (bytes.empty()) return false;
    scratch.output.clear();
    if (m.byte_fallback) merge_fallback_piece(m, scratch, metaspace_spelling(bytes, spelling), MergeMode::auto_);
    else encode_piece_merged(m, scratch, bytes, MergeMode::auto_);
    return scratch.output.size() == 1 && scratch.output[0] == id;
}

// Whether a token's text starts as one symbol: one byte of a byte-level
// model, one character (or one byte) of a byte-fallback one.
bool one_symbol(const TokenizerModel& m, std::string_view bytes) {
    if (bytes.size() <= 1 || !m.byte_fallback) return bytes.size() == 1;
    size_t len;
    unicode::decode_utf8(reinterpret_cast<const uint8_t*>(bytes.data()), len);
    return len == bytes.size();
}

// Which tokens merge back into themselves, decided from the rules instead of
// merging every token's text (false, deciding nothing, where the texts do
// not allow it).  Merging t's text ends with the one step that joins some x
// and y into t; every step before it stays inside x's text or y's, each of
// which then merges as it would alone, so x and y merge back into
// themselves.  Where the ranks of each side's steps only rise, and t's rule
// ranks above them, whether some step crosses between the sides first is
// seen at the boundary alone: the symbols ending x's side are x, the right
// part of the rule that last formed x, its right part and so on down to one
// symbol (y's side likewise through left parts), each current from its
// rule's rank to the next one's.  A rule joining two of them fires when its
// rank comes before either stops being current, ties going to the leftmost
// step.  Tokens are judged shortest first, so their parts are judged before
// them; a token with a part whose steps do not only rise is merged instead.
// Each side's text must start from its own symbols there as it does inside
// t's text: bytes with a token each, or characters not cut into byte tokens
// or unk that rules use.  A rule's token is its parts' keys joined, and
// decoding keeps a join of whole characters, so a rule whose decoded
// lengths add up spells its token.
bool self_encoding_by_rules(const TokenizerModel& m, std::vector<uint8_t>& whole) {
    if (!m.byte_fallback) {
        for (const int32_t id : m.byte_ids)
            if (id < 0) return false;
        for (const uint64_t bits : m.unk_bytes)
            if (bits) return false;
    }
    // What the walk reads of a token, in one place: the tokens are judged
    // out of id order, and each step of a walk lands on another one.
    //   formed: 1 + the rank of the rule that last forms it when its text
    //     merges, 0 when it is one symbol from the start; kNone when it does
    //     not merge back into itself, kMerged when it does but its steps
    //     were not followed;
    //   left, right: that rule's parts;
    //   first_left, first_right: the lowest rank of a rule with it as that
    //     part (kNone: none).
    constexpr uint32_t kMerged = kNone - 1;
    struct Token {
        uint32_t formed = kNone, left = 0, right = 0, first_left = kNone, first_right = kNone, length = 0;
    };
    std::vector<Token> tokens(m.n_vocab);
    for (uint32_t id = 0; id < m.n_vocab; ++id) tokens[id].length = m.decode_spans[id].length;
    for (uint32_t rank = uint32_t(m.merges.size()); rank-- > 0;) {
        tokens[m.merges[rank].left].first_left = rank;
        tokens[m.merges[rank].right].first_right = rank;
    }
    // Byte-fallback parts: no unk, and no byte token of a byte that only
    // occurs inside characters.  Asked of the ids, in order, once the rules
    // have marked their parts.
    if (m.byte_fallback)
        for (uint32_t id = 0; id < m.n_vocab; ++id) {
            const Token& t = tokens[id];
            if (t.first_left == kNone && t.first_right == kNone) continue;
            if (id == m.unk_id || (t.length == 1 && m.decode_bytes[m.decode_spans[id].offset] >= 0x80)) return false;
        }
    // The ids shortest first, and the rules forming each (in rank order) in
    // that order too, so that judging reads them front to back.
    uint32_t longest = 0;
    for (const Token& t : tokens) longest = std::max(longest, t.length);
    std::vector<uint32_t> by_length(m.n_vocab), position(m.n_vocab), length_start(size_t(longest) + 1, 0);
    for (const Token& t : tokens) ++length_start[t.length];
    for (uint32_t k = 0, sum = 0; k <= longest; ++k) sum += std::exchange(length_start[k], sum);
    for (uint32_t id = 0; id < m.n_vocab; ++id) {
        position[id] = length_start[tokens[id].length]++;
        by_length[position[id]] = id;
    }
    std::vector<uint32_t> rule_start(size_t(m.n_vocab) + 1, 0);
    for (const MergeRule& rule : m.merges) ++rule_start[position[rule.merged] + 1];
    for (size_t i = 0; i < m.n_vocab; ++i) rule_start[i + 1] += rule_start[i];
    struct Forming {
        uint32_t left, right, rank;
    };
    std::vector<Forming> rules(m.merges.size());
    {
        std::vector<uint32_t> fill(rule_start.begin(), rule_start.end() - 1);
        for (uint32_t rank = 0; rank < m.merges.size(); ++rank) {
            const MergeRule& rule = m.merges[rank];
            rules[fill[position[rule.merged]]++] = {rule.left, rule.right, rank};
        }
    }

    // The walk down both sides from the rule's own pair (whose rank is
    // end - 1, so it needs no lookup).  A pair whose sides are in no rule
    // early enough to fire needs no lookup either, which would mostly wait
    // for a slot of the pair table.
    const auto crosses_first = [&](const Token* left, const Token* right, uint32_t end) {
        uint32_t left_end = end, right_end = end;
        for (bool first = true;; first = false) {
            const uint32_t lowest = std::max(left->first_left, right->first_right);
            if (!first && lowest != kNone && lowest + 1 < left_end && lowest + 1 <= right_end) {
                const PairHit hit = lookup_pair(m.merge_table, uint32_t(left - tokens.data()),
                                                uint32_t(right - tokens.data()));
                if (hit.rank != kNone && hit.rank + 1 < left_end && hit.rank + 1 <= right_end) return true;
            }
            if (right->formed >= left->formed) {
                if (right->formed == 0) return false;
                right_end = right->formed;
                right = &tokens[right->left];
            } else {
                left_end = left->formed;
                left = &tokens[left->right];
            }
        }
    };
    // What a token's formed, left and right become.
    struct Verdict {
        uint32_t formed = kNone, left = 0, right = 0;
    };
    const auto judge = [&](uint32_t i, MergeScratch& scratch, std::string& spelling) {
        const uint32_t id = by_length[i];
        const Token& t = tokens[id];
        if (t.length == 0) return Verdict{};
        if (id == m.unk_id || one_symbol(m, decoded(m, id)))
            return Verdict{merges_to_itself(m, scratch, spelling, id) ? 0 : kNone};
        bool followed = true;
        for (uint32_t k = rule_start[i]; k < rule_start[i + 1]; ++k) {
            const Forming& rule = rules[k];
            const Token& left = tokens[rule.left];
            const Token& right = tokens[rule.right];
            if (left.formed == kNone || right.formed == kNone || left.length + right.length != t.length) continue;
            const uint32_t end = rule.rank + 1;
            if (left.formed == kMerged || right.formed == kMerged || left.formed >= end || right.formed >= end)
                followed = false;
            else if (!crosses_first(&left, &right, end))
                return Verdict{end, rule.left, rule.right};
        }
        return Verdict{!followed && merges_to_itself(m, scratch, spelling, id) ? kMerged : kNone};
    };
    // The tokens of one length are judged by the loading thread and idle
    // workers, since their parts are all shorter.  Verdicts go to a buffer
    // of their own until the length is done, so that no thread writes the
    // lines of `tokens` that the others read.
    std::vector<Verdict> verdicts;
    constexpr size_t kAhead = 8;
    for (uint32_t length = 1, from = length_start[0]; length <= longest; from = length_start[length++]) {
        const size_t count = length_start[length] - from;
        verdicts.resize(count);
        parallel_for(count, 1024, [&](size_t begin, size_t end) {
            MergeScratch scratch;
            std::string spelling;
            for (size_t k = begin; k < end; ++k) {
                // The first parts of a later token's rule are requested
                // ahead: the walks start from them.
                const size_t later = from + k + kAhead;
                if (k + kAhead < end && rule_start[later] < rule_start[later + 1]) {
                    __builtin_prefetch(&tokens[rules[rule_start[later]].left]);
                    __builtin_prefetch(&tokens[rules[rule_start[later]].right]);
                }
                verdicts[k] = judge(uint32_t(from + k), scratch, spelling);
            }
        });
        for (size_t k = 0; k < count; ++k) {
            Token& t = tokens[by_length[from + k]];
            t.formed = verdicts[k].formed;
            t.left = verdicts[k].left;
            t.right = verdicts[k].right;
        }
    }
    for (uint32_t id = 0; id < m.n_vocab; ++id) whole[id] = tokens[id].formed != kNone;
    return true;
}

// The whole-piece table.  A byte-level model with ignore_merges has what
// piece_ids has.  Otherwise a token enters when merging its own text gives
// back exactly that token: a piece of that text then encodes to it whatever
// the merger, so the lookup can stand in for the merge.  A byte-fallback
// token's text is its metaspace spelling, and it enters only if the slot
// holds all of it: the rest of a longer key is compared with decode_bytes,
// which spell the spaces as spaces.
void build_whole_table(TokenizerModel& m) {
    std::vector<uint8_t> whole(m.n_vocab, 0);
    if (m.has_piece_ids && !m.byte_fallback) {
        for (const uint32_t id : m.piece_ids.slots)
            if (id != kNone) whole[id] = 1;
    } else if (!self_encoding_by_rules(m, whole)) {
        // Merging every token is the bulk of the load time of a large
        // vocabulary, so the loading thread shares it with idle workers; each
        // id is judged alone.
        const TokenizerModel& model = m;
        parallel_for(m.n_vocab, 512, [&](size_t begin, size_t end) {
            MergeScratch scratch;
            std::string spelling;
            for (size_t id = begin; id < end; ++id) whole[id] = merges_to_itself(model, scratch, spelling, uint32_t(id));
        });
    }
    std::string spelling;
    size_t n_whole = 0;
    for (uint32_t id = 0; id < m.n_vocab; ++id) {
        // A spelling is at most three bytes a byte.
        const std::string_view bytes = decoded(m, id);
        if (whole[id] && m.byte_fallback && 3 * bytes.size() > 8 * kWholeWords &&
            metaspace_spelling(bytes, spelling).size() > 8 * kWholeWords)
            whole[id] = 0;
        n_whole += whole[id];
    }
    // In id order: the first inserted keep their home slots, and low ids,
    // the early merges, are the tokens that text uses most.  The slots are
    // written at random over a table larger than the cache, so each key is
    // hashed and its slot requested kAhead keys before it is written.
    // Runs of blanks that encode to several tokens come last (see WholeTable).
    const std::vector<SeveralTokens> several = m.byte_fallback ? std::vector<SeveralTokens>{} : blank_runs_of_several(m);
    WholeTable& t = m.whole_ids;
    empty_slots(t.slots, 2 * (n_whole + several.size()), WholeSlot{{}, 0, kNone}, t.mask);
    t.filter.reset(n_whole + several.size());
    constexpr size_t kAhead = 16;
    struct Pending {
        WholeSlot slot;
        uint64_t hash;
    } ring[kAhead];
    size_t queued = 0;
    const auto place = [&](const Pending& p) {
        t.filter.add(p.hash);
        uint64_t i = p.hash & t.mask;
        while (t.slots[i].id != kNone) i = (i + 1) & t.mask;
        t.slots[i] = p.slot;
    };
    const auto queue = [&](std::string_view key, uint32_t id) {
        Pending& p = ring[queued % kAhead];
        if (queued >= kAhead) place(p);
        const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
        p.slot = WholeSlot{{}, uint32_t(key.size()), id};
        for (size_t k = 0; k < kWholeWords; ++k) p.slot.words[k] = whole_word(bytes, key.size(), k);
        p.hash = whole_hash(bytes, key.size(), p.slot.words[0]);
        __builtin_prefetch(&t.slots[p.hash & t.mask], 1);
        ++queued;
    };
    for (uint32_t id = 0; id < m.n_vocab; ++id)
        if (whole[id]) queue(m.byte_fallback ? metaspace_spelling(decoded(m, id), spelling) : decoded(m, id), id);
    t.several.clear();
    for (const SeveralTokens& s : several) {
        queue(s.key, kSeveral | uint32_t(t.several.size()));
        t.several.push_back(uint32_t(s.ids.size()));
        t.several.insert(t.several.end(), s.ids.begin(), s.ids.end());
    }
    for (size_t k = queued > kAhead ? queued - kAhead : 0; k < queued; ++k) place(ring[k % kAhead]);
}

// One character of CharMergeTable while it is judged: its token, the last
// (highest) rank that forms it, and its partial states, at most one per
// merge of its at most four bytes.
struct CharForming {
    uint32_t key = 0;
    uint32_t id = kNone;
    uint32_t last_rank = 0;
    uint32_t lefts[3], rights[3];
    uint32_t n_states = 0;
};

// Merges the len bytes at p alone, in rank order, as the merger would.
// False unless they become one token.
bool form_char(const TokenizerModel& m, const uint8_t* p, size_t len, CharForming& c) {
    uint32_t sym[4];
    for (size_t k = 0; k < len; ++k) sym[k] = uint32_t(m.byte_ids[p[k]]);
    size_t n = len;
    for (;;) {
        PairHit best{kNone, 0};
        size_t at = 0;
        for (size_t k = 0; k + 1 < n; ++k) {
            const PairHit hit = lookup_pair(m.merge_table, sym[k], sym[k + 1]);
            if (hit.rank < best.rank) best = hit, at = k;
        }
        if (best.rank == kNone) break;
        c.lefts[c.n_states] = sym[0];
        c.rights[c.n_states] = sym[n - 1];
        ++c.n_states;
        c.last_rank = std::max(c.last_rank, best.rank);
        sym[at] = best.merged;
        std::copy(sym + at + 2, sym + n, sym + at + 1);
        --n;
    }
    c.id = sym[0];
    return n == 1;
}

// CharMergeTable of a byte-level model: every token that is exactly one
// multi-byte character and forms from its bytes alone, with the contexts in
// which no rule reaches into it before it has formed.  One pass over the
// rules finds, for each partial state, the lowest rank that joins it to a
// neighbour, by the neighbour's byte next to it.
void build_char_merges(TokenizerModel& m) {
    for (const int32_t id : m.byte_ids)
        if (id < 0) return;  // a piece would not start from all its bytes
    for (const uint64_t bits : m.unk_bytes)
        if (bits) return;  // nor from bytes that a neighbour's rules see
    const uint8_t* bytes = m.decode_bytes.data();
    std::vector<CharForming> chars;
    for (uint32_t id = 0; id < m.n_vocab; ++id) {
        const DecodeSpan s = m.decode_spans[id];
        const uint8_t* p = bytes + s.offset;
        if (s.length < 2 || s.length > 4 || p[0] < 0xC2 || unicode::utf8_len(p[0]) != s.length) continue;
        bool one_char = true;
        for (size_t k = 1; k < s.length; ++k) one_char &= (p[k] & 0xC0) == 0x80;
        CharForming c;
        if (!one_char || !form_char(m, p, s.length, c) || c.id != id) continue;
        c.key = char_key(p, s.length);
        chars.push_back(c);
    }
    if (chars.empty()) return;

    // Lowest joining rank per state and neighbour byte: a left state by the
    // last byte of the token before it (0..63 for 80..BF, 64 for ASCII), a
    // right state by the first byte of the token after it (0 for ASCII,
    // b - 0xC0 for a lead byte b).  A neighbour byte that cannot end (start)
    // a character never sits there.
    constexpr size_t kLeftGroups = 65, kRightGroups = 64;
    std::vector<uint32_t> left_of(m.n_vocab, kNone), right_of(m.n_vocab, kNone), char_of(m.n_vocab, kNone);
    uint32_t n_left = 0, n_right = 0;
    for (uint32_t i = 0; i < chars.size(); ++i) {
        const CharForming& c = chars[i];
        char_of[c.id] = i;
        for (uint32_t k = 0; k < c.n_states; ++k) {
            if (left_of[c.lefts[k]] == kNone) left_of[c.lefts[k]] = n_left++;
            if (right_of[c.rights[k]] == kNone) right_of[c.rights[k]] = n_right++;
        }
    }
    std::vector<uint32_t> left_min(n_left * kLeftGroups, kNone), right_min(n_right * kRightGroups, kNone);
    std::vector<uint32_t> part_min(chars.size(), kNone);
    for (uint32_t rank = 0; rank < m.merges.size(); ++rank) {
        const MergeRule& r = m.merges[rank];
        const DecodeSpan a = m.decode_spans[r.left], b = m.decode_spans[r.right];
        if (right_of[r.left] != kNone && b.length != 0) {
            const uint8_t first = bytes[b.offset];
            if (first < 0x80 || first >= 0xC2) {
                const size_t group = first < 0x80 ? 0 : first - 0xC0;
                uint32_t& slot = right_min[right_of[r.left] * kRightGroups + group];
                slot = std::min(slot, rank);
            }
        }
        if (left_of[r.right] != kNone && a.length != 0) {
            const uint8_t last = bytes[a.offset + a.length - 1];
            if (last < 0xC0) {
                const size_t group = last < 0x80 ? 64 : last - 0x80;
                uint32_t& slot = left_min[left_of[r.right] * kLeftGroups + group];
                slot = std::min(slot, rank);
            }
        }
        for (const uint32_t part : {r.left, r.right})
            if (char_of[part] != kNone) part_min[char_of[part]] = std::min(part_min[char_of[part]], rank);
    }

    CharMergeTable& t = m.char_merges;
    empty_slots(t.slots, 2 * chars.size(), CharMergeSlot{0, 0, 0, 0}, t.mask);
    for (uint32_t i = 0; i < chars.size(); ++i) {
        const CharForming& c = chars[i];
        if (part_min[i] != kNone && part_min[i] < c.last_rank) continue;
        // A context is good when every partial state's joining rank there
        // comes after the character has formed; a state's row marks the
        // groups where it joins too early, all 64 in one word.
        uint64_t early_after = 0, early_before = 0;
        bool early_ascii = false;
        for (uint32_t k = 0; k < c.n_states; ++k) {
            const uint32_t* left_row = &left_min[left_of[c.lefts[k]] * kLeftGroups];
            const uint32_t* right_row = &right_min[right_of[c.rights[k]] * kRightGroups];
            for (size_t g = 0; g < 64; ++g) {
                early_after |= uint64_t(left_row[g] < c.last_rank) << g;
                early_before |= uint64_t(right_row[g] < c.last_rank) << g;
            }
            early_ascii |= left_row[64] < c.last_rank;
        }
        CharMergeSlot slot{c.key, c.id, ~early_after, ~early_before};
        slot.before = (slot.before & ~uint64_t(2)) | (uint64_t(!early_ascii) << 1);
        uint64_t h = char_key_hash(c.key) & t.mask;
        while (t.slots[h].key != 0 && t.slots[h].key != c.key) h = (h + 1) & t.mask;
        if (t.slots[h].key == 0) t.slots[h] = slot;
    }
}

// The unk_token of a vocabulary that lacks a token for some byte, where the
// reference emits it: in a byte-level model the byte takes the unk id in
// byte_ids; in a byte-fallback model a character without a token and
// without all its byte tokens becomes it (unk_id).  An unk_token the
// vocabulary does not hold makes the reference fail on text needing it,
// which is refused here at load instead.
bool resolve_unk(const json::Value& model_section, const VocabMap& vocab, bool byte_fallback,
                 TokenizerModel& m, std::string& error) {
    const json::Value* unk = model_section.find("unk_token");
    if (!unk || !unk->is_string()) return true;
    int missing = -1;
    for (int b = 0; b < 256 && missing < 0; ++b)
        if (m.byte_ids[b] < 0) missing = b;
    if (missing < 0) return true;
    uint32_t id;
    if (!vocab.find(unk->as_string(), key_hash(unk->as_string()), id)) {
        error = "model.unk_token " + unicode::quoted(unk->as_string()) +
                " is not in the vocabulary, and byte " + std::to_string(missing) +
                " has no token: text holding it cannot be encoded";
        return false;
    }
    const json::Value* fuse = model_section.find("fuse_unk");
    m.fuse_unk = fuse && fuse->is_true();
    m.unk_id = id;
    if (byte_fallback) return true;
    for (int b = 0; b < 256; ++b) {
        if (m.byte_ids[b] >= 0) continue;
        m.byte_ids[b] = int32_t(id);
        m.unk_bytes[b >> 6] |= uint64_t(1) << (b & 63);
    }
    return true;
}

// The two parts of a merge element: a string of two parts around its one
// space, or a list of exactly two strings.  A file writes every merge in
// one of the two forms, the form of the first (`strings`); any other shape
// is false.
bool merge_parts(const json::Value& e, bool strings, std::string_view& left, std::string_view& right) {
    if (strings) {
        if (!e.is_string()) return false;
        const std::string_view s = e.as_string();
        const size_t space = s.find(' ');
        if (space == std::string_view::npos || s.find(' ', space + 1) != std::string_view::npos) return false;
        left = s.substr(0, space);
        right = s.substr(space + 1);
        return true;
    }
    if (!e.is_array() || e.size() != 2 || !e.at(0).is_string() || !e.at(1).is_string()) return false;
    left = e.at(0).as_string();
    right = e.at(1).as_string();
    return true;
}

// Why merge element i was not resolved: its shape, or the first of its
// tokens (left, right, joined) that the vocabulary lacks.
std::string merge_error(const json::Value& e, size_t i, bool strings, const VocabMap& vocab) {
    const std::string where = "model.merges[" + std::to_string(i) + "]";
    std::string_view left, right;
    if (!merge_parts(e, strings, left, right)) {
        if (strings && e.is_string())
            return where + ": " + unicode::quoted(e.as_string()) + " is not two tokens separated by one space";
        const bool other_form = strings ? merge_parts(e, false, left, right) : e.is_string();
        if (other_form)
            return where + ": " + describe(e) + " among merges written as " + (strings ? "strings" : "lists") +
                   " (one form for all)";
        return where + ": " + describe(e) + " is not a string \"LEFT RIGHT\" nor a list of two strings";
    }
    const std::string joined = std::string(left) + std::string(right);
    uint32_t id;
    for (const std::string_view token : {left, right, std::string_view(joined)})
        if (!vocab.find(token, key_hash(token), id))
            return where + ": token " + unicode::quoted(token) + " is not in the vocabulary";
    return where + ": unresolved";
}

// Keeps, of each pair listed more than once, only its last listing: the
// earlier ones go before ranks are given, so a repeated pair ranks where it
// was listed last and every pair has one rank.
void drop_repeated_pairs(std::vector<MergeRule>& rules) {
    std::vector<uint64_t> seen;
    uint64_t mask;
    empty_slots(seen, 2 * rules.size(), uint64_t(0), mask);
    std::vector<uint8_t> keep(rules.size(), 0);
    bool repeated = false;
    for (size_t i = rules.size(); i-- > 0;) {
        const uint64_t key = pair_key(rules[i].left, rules[i].right);
        uint64_t slot = mix64(key) & mask;
        while (seen[slot] != 0 && seen[slot] != key) slot = (slot + 1) & mask;
        keep[i] = seen[slot] == 0;
        repeated |= !keep[i];
        seen[slot] = key;
    }
    if (!repeated) return;
    size_t n = 0;
    for (size_t i = 0; i < rules.size(); ++i)
        if (keep[i]) rules[n++] = rules[i];
    rules.resize(n);
}

// Each rule's left, right and merged ids through the vocabulary map.  The
// elements go in batches: hash and prefetch a batch, then look it up.
// Rules are resolved in parallel by the loading thread and idle workers
// (three vocabulary lookups each, the bulk of a load after parsing), each
// into its own slot in file order; a pair listed twice is left to the
// table's build.  A malformed element or one naming a token outside the
// vocabulary refuses the file, as the reference does: such a file is
// broken (often torn), and dropping the rule would give other ids.
bool collect_merges(const json::Value* merges, const VocabMap& vocab, size_t prefix_length,
                    std::vector<MergeRule>& out, std::string& error) {
    if (!merges) return true;
    if (!merges->is_array()) {
        error = "model.merges: not a list";
        return false;
    }
    constexpr MergeRule kDropped{kNone, kNone, kNone};
    std::vector<MergeRule> rules(merges->size(), kDropped);
    const bool strings = merges->size() == 0 || merges->at(0).is_string();
    parallel_for(merges->size(), 512, [&](size_t begin, size_t end) {
        constexpr size_t kBatch = 32;
        struct Pending {
            size_t index;
            std::string_view key[3];  // left, right, joined
            uint64_t hash[3];
        };
        Pending batch[kBatch];
        std::string joined[kBatch];
        for (size_t base = begin; base < end; base += kBatch) {
            size_t n = 0;
            for (size_t i = base; i < std::min(base + kBatch, end); ++i) {
                Pending& p = batch[n];
                if (!merge_parts(merges->at(i), strings, p.key[0], p.key[1])) continue;
                p.index = i;
                // The merged token drops the right part's continuing prefix.
                joined[n].assign(p.key[0]).append(p.key[1].substr(std::min(prefix_length, p.key[1].size())));
                p.key[2] = joined[n];
                for (int k = 0; k < 3; ++k) {
                    p.hash[k] = key_hash(p.key[k]);
                    __builtin_prefetch(vocab.slot_address(p.hash[k]));
                }
                ++n;
            }
            for (size_t j = 0; j < n; ++j) {
                const Pending& p = batch[j];
                MergeRule rule;
                if (vocab.find(p.key[0], p.hash[0], rule.left) && vocab.find(p.key[1], p.hash[1], rule.right) &&
                    vocab.find(p.key[2], p.hash[2], rule.merged))
                    rules[p.index] = rule;
            }
        }
    });
    for (size_t i = 0; i < rules.size(); ++i)
        if (rules[i].left == kNone) {
            error = merge_error(merges->at(i), i, strings, vocab);
            return false;
        }
    out = std::move(rules);
    return true;
}

// The three merge index arrays, from the ranks grouped by left id.
void build_merge_indexes(TokenizerModel& m) {
    const size_t n = m.merges.size();
    std::vector<uint32_t> start(m.n_vocab + 1, 0);
    for (const MergeRule& r : m.merges) ++start[r.left + 1];
    for (size_t id = 0; id < m.n_vocab; ++id) start[id + 1] += start[id];
    std::vector<uint32_t> by_left(n), fill(start.begin(), start.end() - 1);
    for (uint32_t rank = 0; rank < n; ++rank) by_left[fill[m.merges[rank].left]++] = rank;

    m.first_merge_by_left.assign(m.n_vocab, kNone);
    m.next_merge_same_left.assign(n, kNone);
    m.next_merge_after_result.assign(n, kNone);
    for (size_t id = 0; id < m.n_vocab; ++id) {
        if (start[id] == start[id + 1]) continue;
        m.first_merge_by_left[id] = by_left[start[id]];
        for (uint32_t k = start[id]; k + 1 < start[id + 1]; ++k)
            m.next_merge_same_left[by_left[k]] = by_left[k + 1];
    }
    for (uint32_t rank = 0; rank < n; ++rank) {
        const uint32_t id = m.merges[rank].merged;
        const uint32_t* first = by_left.data() + start[id];
        const uint32_t* last = by_left.data() + start[id + 1];
        const uint32_t* after = std::upper_bound(first, last, rank);
        if (after != last) m.next_merge_after_result[rank] = *after;
    }
}

// True when every id is produced (at its highest rank) before any rule
// consumes it (at its lowest rank).
bool merges_topologically_ordered(const std::vector<MergeRule>& merges, uint64_t n_vocab) {
    std::vector<uint32_t> consumed_min(n_vocab, kNone);
    for (uint32_t rank = merges.size(); rank-- > 0;) {
        consumed_min[merges[rank].left] = rank;
        consumed_min[merges[rank].right] = rank;
    }
    for (uint32_t rank = 0; rank < merges.size(); ++rank) {
        const uint32_t first_use = consumed_min[merges[rank].merged];
        if (first_use != kNone && first_use <= rank) return false;
    }
    return true;
}

// Without a splitting stage the reference merges the whole metaspace text
// at once.  Cutting it before each U+2581 that follows another character is
// only exact when no merge joins a part ending in another character to a
// part that starts with U+2581 (decoded as a space).
bool merge_joins_across_metaspace(const TokenizerModel& model) {
    const auto bytes = [&](uint32_t id) {
        const DecodeSpan s = model.decode_spans[id];
        return std::string_view(reinterpret_cast<const char*>(model.decode_bytes.data()) + s.offset, s.length);
    };
    for (const MergeRule& rule : model.merges) {
        const std::string_view left = bytes(rule.left), right = bytes(rule.right);
        if (!left.empty() && left.back() != ' ' && !right.empty() && right.front() == ' ') return true;
    }
    return false;
}

// The shapes the table builder relies on: every vocabulary value a token id;
// added_tokens a list of objects, each with a token id, a string content and
// boolean flags.  Added-token ids too large for the tables are left to the
// size check, which says so.
bool check_vocab_and_added(const json::Value& vocab, const json::Value* added_tokens, std::string& error) {
    for (size_t i = 0; i < vocab.size(); ++i) {
        const json::Member& member = vocab.member(i);
        if (is_token_id(member.value)) continue;
        error = "model.vocab[" + unicode::quoted(member.key) + "]: " + describe(member.value) +
                " is not a token id (an integer from 0 to 4294967294)";
        return false;
    }
    if (!added_tokens) return true;
    if (!added_tokens->is_array()) {
        error = "added_tokens: " + describe(*added_tokens) + " is not a list";
        return false;
    }
    for (size_t i = 0; i < added_tokens->size(); ++i) {
        const json::Value& token = added_tokens->at(i);
        const std::string where = "added_tokens[" + std::to_string(i) + "]";
        if (!token.is_object()) {
            error = where + ": " + describe(token) + " is not an object";
            return false;
        }
        const json::Value* id = token.find("id");
        const json::Value* content = token.find("content");
        if (!id || !id->is_uint()) {
            error = where + ": \"id\" " + (id ? describe(*id) + " is not a token id" : std::string("is missing"));
            return false;
        }
        if (!content || !content->is_string()) {
            error = where + ": \"content\" " +
                    (content ? describe(*content) + " is not a string" : std::string("is missing"));
            return false;
        }
        for (std::string_view flag : {"single_word", "lstrip", "rstrip", "normalized", "special"}) {
            const json::Value* v = token.find(flag);
            if (!v || v->is_bool()) continue;
            error = where + ": \"" + std::string(flag) + "\" " + describe(*v) + " is not true or false";
            return false;
        }
    }
    return true;
}

}  // namespace

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int byte_token(std::string_view s) {
    if (s.size() != 6 || !s.starts_with("<0x") || s[5] != '>') return -1;
    const int hi = hex_digit(s[3]), lo = hex_digit(s[4]);
    if (lo < 0) return -1;
    if (s[3] == '+') return lo;
    return hi < 0 ? -1 : hi * 16 + lo;
}

bool build_tables(const json::Value* model_section, const json::Value* added_tokens,
                  bool byte_fallback, bool ignore_merges, TokenizerModel& m, std::string* error,
                  size_t subword_prefix_length) {
    const json::Value* vocab = model_section ? model_section->find("vocab") : nullptr;
    if (!vocab || !vocab->is_object()) {
        if (error) *error = "no vocab";
        return false;
    }
    std::string shape_error;
    if (!check_vocab_and_added(*vocab, added_tokens, shape_error)) {
        if (error) *error = shape_error;
        return false;
    }

    // Step 1: sizes.
    uint64_t n_vocab = 1;
    for (size_t i = 0; i < vocab->size(); ++i)
        n_vocab = std::max<uint64_t>(n_vocab, uint64_t(vocab_id(vocab->member(i).value)) + 1);
    const size_t n_added = added_tokens ? added_tokens->size() : 0;
    for (size_t i = 0; i < n_added; ++i) {
        const uint64_t id = added_tokens->at(i).find("id")->as_uint();
        n_vocab = std::max(n_vocab, id >= kMaxVocab ? kMaxVocab + 1 : id + 1);
    }
    if (n_vocab > kMaxVocab) {
        if (error)
            *error = "vocabulary too large: a token id of " + std::to_string(n_vocab - 1) +
                     " or more does not fit (ids must be below 4294967295)";
        return false;
    }
    const uint64_t named = vocab->size() + n_added;
    if (n_vocab > kSparseVocabLimit && n_vocab > 2 * named) {
        if (error)
            *error = "vocabulary too large: a token id of " + std::to_string(n_vocab - 1) + " with only " +
                     std::to_string(named) + " tokens named (above " + std::to_string(kSparseVocabLimit) +
                     " ids, at least one token for every two ids)";
        return false;
    }
    m.n_vocab = n_vocab;

    // Step 2: which string decides each id's bytes, the one-character
    // lookups and the alphabet flags.  Members come in key order, so the
    // last string naming an id wins.
    VocabMap map(vocab->size());
    constexpr size_t kAhead = 16;  // inserts hash and prefetch this far ahead
    uint64_t hashes[kAhead];
    for (size_t i = 0; i < std::min(kAhead, vocab->size()); ++i)
        hashes[i] = key_hash(vocab->member(i).key);
    std::vector<IdSource> source(n_vocab);
    std::vector<CharSlot> chars;
    bool named_twice = false;
    for (size_t i = 0; i < vocab->size(); ++i) {
        const json::Member& member = vocab->member(i);
        const uint32_t id = vocab_id(member.value);
        map.insert(member.key, hashes[i % kAhead], id);
        if (i + kAhead < vocab->size()) {
            hashes[i % kAhead] = key_hash(vocab->member(i + kAhead).key);
            __builtin_prefetch(map.slot_address(hashes[i % kAhead]));
        }
        // Key order is not the file's: a key's text is requested before it
        // is hashed, and its id's source entry before it is written.
        if (i + 2 * kAhead < vocab->size()) {
            const json::Member& later = vocab->member(i + 2 * kAhead);
            __builtin_prefetch(later.key.data());
            __builtin_prefetch(&source[vocab_id(later.value)], 1);
        }
        IdSource& src = source[id];
        named_twice |= src.data != nullptr;
        src.data = member.key.data() ? member.key.data() : "";
        src.size = uint32_t(member.key.size());
        const uint32_t c = single_char(member.key);
        if (c == kNone) continue;
        if (!byte_fallback) src.in_alphabet = byte_alphabet().byte(c) >= 0;
        else if (c < 128) m.ascii_ids[c] = id;
        else chars.push_back({c, id});
    }
    if (byte_fallback) build_char_table(chars, m.char_ids);

    // Step 3: added tokens name ids the vocabulary left without bytes.
    for (size_t i = 0; i < n_added; ++i) {
        const json::Value& token = added_tokens->at(i);
        IdSource& src = source[token.find("id")->as_uint()];
        if (src.size != 0) continue;  // only the empty string decodes to nothing
        const std::string_view content = token.find("content")->as_string();
        src.data = content.data() ? content.data() : "";
        src.size = uint32_t(content.size());
        src.verbatim = true;
    }

    // Steps 4 and 10: decode buffer in id order, single-byte ids on the way.
    size_t upper = 0;  // decoding never lengthens a string
    for (const IdSource& src : source) upper += src.size;
    m.decode_bytes.clear();
    m.decode_bytes.reserve(upper);
    m.decode_spans.resize(n_vocab);
    size_t pieces = 0;
    for (uint32_t id = 0; id < n_vocab; ++id) {
        const size_t offset = m.decode_bytes.size();
        const IdSource& src = source[id];
        if (src.verbatim) m.decode_bytes.insert(m.decode_bytes.end(), src.data, src.data + src.size);
        else append_decoded(src.text(), byte_fallback, m.decode_bytes);
        const size_t length = m.decode_bytes.size() - offset;
        m.decode_spans[id] = {uint32_t(offset), uint32_t(length)};
        pieces += length != 0;
        if (length != 1) continue;
        int32_t& holder = m.byte_ids[m.decode_bytes[offset]];
        if (holder < 0 || (!source[holder].in_alphabet && src.in_alphabet)) holder = int32_t(id);
    }

    std::string unk_error;
    if (!resolve_unk(*model_section, map, byte_fallback, m, unk_error)) {
        if (error) *error = unk_error;
        return false;
    }

    // Steps 5 to 8: merges.
    m.merges.clear();
    std::string merges_error;
    if (!collect_merges(model_section->find("merges"), map, subword_prefix_length, m.merges, merges_error)) {
        if (error) *error = merges_error;
        return false;
    }
    // Without byte-fallback notation, a continuing prefix or two keys naming
    // one id, every rule's token is spelled as its parts joined: the
    // decoding goes a character at a time, and the keys the rules name are
    // the ones that spell their ids.
    const TokenizerModel* spelled = byte_fallback || subword_prefix_length != 0 || named_twice ? nullptr : &m;
    // Files rarely list a pair twice, and building the table finds out.
    if (!build_merge_table(m.merges, byte_fallback, m.merge_table, spelled)) {
        drop_repeated_pairs(m.merges);
        build_merge_table(m.merges, byte_fallback, m.merge_table, spelled);
    }
    if (byte_fallback) build_merge_sides(m.merges, n_vocab, m.merge_sides);
    build_merge_indexes(m);
    m.merges_ordered = merges_topologically_ordered(m.merges, n_vocab);

    // Step 9.
    if (ignore_merges) build_piece_table(m, pieces);
    if (!byte_fallback) {
        build_whole_table(m);
        build_char_merges(m);
    }

    return true;
}

namespace {

// A subword affix changes every piece's symbols, which only the general
// pipeline reproduces.
bool has_subword_affix(const json::Value& model) {
    for (std::string_view key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        const json::Value* v = model.find(key);
        if (v && !v->is_null() && !(v->is_string() && v->as_string().empty())) return true;
    }
    return false;
}

// The normalizer and pre-tokenizer as a fast path serves them, or false
// with the reason it cannot.
bool recognise_fast_path(const json::Value& root, TokenizerModel& model, SplitterSettings& splitter,
                         std::string& error) {
    NormalizerSettings normalizer;
    const json::Value* pre_tokenizer = root.find("pre_tokenizer");
    if (!recognise_normalizer(root.find("normalizer"), pre_tokenizer, normalizer, error)) return false;
    // Byte-level models split the rewritten text with their own pattern,
    // which the metaspace cut does not reproduce.
    if (!model.byte_fallback && (normalizer.metaspace == MetaspaceMode::replace ||
                                 normalizer.metaspace == MetaspaceMode::prepend_replace)) {
        error = "unsupported normalizer stage \"Replace\": the metaspace rewrite is only reproduced for "
                "byte_fallback models";
        return false;
    }
    if (!recognise_pre_tokenizer(pre_tokenizer, model.byte_fallback, normalizer.metaspace, splitter, error))
        return false;
    model.normal_form = normalizer.normal_form;
    model.metaspace = normalizer.metaspace;
    model.strip_leading_space = strips_leading_space(root.find("decoder"));
    model.cjk_split = splitter.cjk_split;
    model.fast_split = splitter.fast_split;
    model.split_regexes = std::move(splitter.split_regexes);
    return true;
}

// Parses, checks and builds.  A text that is not UTF-8 is refused as such
// (`not_utf8`) whatever else is wrong with it.  The parser checks the bytes
// of every string and takes no other byte above 0x7F, so a text it parses
// is UTF-8 and only a failed parse needs the check.
std::unique_ptr<TokenizerModel> load_text_of(std::string_view text, std::string& error, bool& not_utf8) {
    json::Document doc;
    json::ParseError parse_error;
    if (!doc.parse(text, parse_error)) {
        not_utf8 = !unicode::is_valid_utf8(text);
        if (not_utf8) return nullptr;
        error = "bad JSON: " + parse_error.description + " at line " + std::to_string(parse_error.line) +
                " column " + std::to_string(parse_error.column);
        return nullptr;
    }
    const json::Value& root = doc.root();
    const json::Value* model_section = root.find("model");
    if (!model_section) {
        error = "no model";
        return nullptr;
    }
    if (!check_model_settings(*model_section, error) || !check_stage_shapes(root, error)) return nullptr;

    auto model = std::make_unique<TokenizerModel>();
    const json::Value* fallback = model_section->find("byte_fallback");
    model->byte_fallback = fallback && fallback->is_true();
    std::shared_ptr<Pipeline> general;
    SplitterSettings splitter;
    if (has_subword_affix(*model_section) || !recognise_fast_path(root, *model, splitter, error)) {
        general = recognise_pipeline(root, error);
        if (!general) return nullptr;
        error.clear();
    }
    // A vocabulary of characters is read as byte-fallback ones are: each
    // character spells itself.
    const bool characters = general ? !spells_byte_level(*general) : model->byte_fallback;

    const json::Value* ignore = model_section->find("ignore_merges");
    try {
        if (!build_tables(model_section, root.find("added_tokens"), characters, ignore && ignore->is_true(),
                          *model, &error, general ? subword_prefix_length(*general) : 0))
            return nullptr;
        if (general) {
            read_vocabulary(*general, root, model->n_vocab);
            read_merges(*general, *model);
            model->pipeline = general;
            model->decoding = std::move(general);
            model->byte_level = false;
            return model;
        }
        if (model->byte_fallback) build_whole_table(*model);
        // A decoder the general path cannot run either keeps the tables'
        // decoding, as files that load on a fast path always had it.
        std::string decoder_error;
        std::shared_ptr<Pipeline> decoding;
        if (!tables_decode_as(root.find("decoder"), model->byte_fallback) &&
            (decoding = recognise_pipeline(root, decoder_error))) {
            read_vocabulary(*decoding, root, model->n_vocab);
            model->decoding = std::move(decoding);
        }
    } catch (const std::bad_alloc&) {
        error = "vocabulary too large: not enough memory for " + std::to_string(model->n_vocab) +
                " token ids";
        return nullptr;
    }

    if (model->metaspace != MetaspaceMode::none) {
        model->metaspace_prefix = splitter.metaspace_prefix;
        model->metaspace_cut = splitter.metaspace_split_every ? MetaspaceCut::every
                               : merge_joins_across_metaspace(*model) ? MetaspaceCut::whole
                                                                      : MetaspaceCut::runs;
    }
    model->byte_level = !model->byte_fallback;
    return model;
}

}  // namespace

std::unique_ptr<TokenizerModel> load(std::string_view path_view, std::string& error, int* os_error) {
    const std::string path(path_view);
    std::string text;
    std::string reason;
    int code = 0;
    if (!read_file(path, text, reason, code)) {
        if (os_error) *os_error = code;
        error = "cannot read " + path + ": " + reason;
        return nullptr;
    }
    bool not_utf8 = false;
    std::unique_ptr<TokenizerModel> model = load_text_of(text, error, not_utf8);
    if (not_utf8) error = "cannot read " + path + ": " + std::string(kNotUtf8);
    if (model) model->source = std::make_shared<const std::string>(std::move(text));
    if (model) model->path = path;
    return model;
}

std::unique_ptr<TokenizerModel> load_text(std::string_view text, std::string& error) {
    bool not_utf8 = false;
    std::unique_ptr<TokenizerModel> model = load_text_of(text, error, not_utf8);
    if (not_utf8) error = std::string(kNotUtf8);
    if (model) model->source = std::make_shared<const std::string>(text);
    return model;
}

}  // namespace vantrel
