// The stages of the general pipeline, as read from a tokenizer file.  Each
// kind of stage is one small function over the text or its pieces; the
// Pipeline lists them in file order (Sequences flattened).
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../model.h"
#include "../regex.h"
#include "join_filter.h"
#include "pipeline.h"

namespace vantrel {

namespace pipeline {

// The single character of `s`, or kNone when `s` is not exactly one.
uint32_t single_character(std::string_view s);

// The byte-level alphabet: byte -> its character, and back (-1 outside it).
uint32_t alphabet_char(uint8_t byte);
int alphabet_byte(uint32_t c);
// The bytes that `spelling` spells in the alphabet, written to out (room for
// spelling.size()); their count, or npos where a character is none of the
// alphabet's.
size_t alphabet_bytes(std::string_view spelling, char* out);

// What a Split (or a stage that is one) looks for.  Character classes match
// one character at a time, so each matching character is a match of its own;
// `words` matches each run of word characters and each run of other
// characters that are not white space; `white_space_runs` each maximal run
// of white space (the regex \s+); `letters_numbers_others` the regex
// kLettersNumbersOthers (recognise.cpp) without its engine.
enum class Matcher : uint8_t {
    regex, literal, number, white_space, punctuation, words, white_space_runs, letters_numbers_others
};

enum class Behavior : uint8_t { removed, isolated, merged_with_previous, merged_with_next, contiguous };

struct Pattern {
    Matcher matcher = Matcher::literal;
    std::string literal;  // Matcher::literal
    Regex regex;          // Matcher::regex
    // Matcher::regex: when known, the bytes its matches can start with
    // (none of them in a text: no match there).
    bool first_bytes_known = false;
    std::bitset<256> first_bytes;
    // With first_bytes: the bytes whose character in the byte-level alphabet
    // has one of them in its UTF-8 (none of them in a piece: no match in its
    // alphabet spelling).
    std::bitset<256> spelled_first_bytes;
};

enum class NormalizerKind : uint8_t { normal_form, lowercase, strip, strip_accents, replace, prepend };

struct NormalizerStage {
    NormalizerKind kind;
    NormalForm form = NormalForm::none;  // normal_form
    bool left = true, right = true;      // strip
    Pattern pattern;                     // replace
    std::string content;                 // replace: the replacement; prepend: the prefix
};

enum class PreTokenizerKind : uint8_t { split, byte_level, metaspace };

enum class Prepend : uint8_t { always, first, never };

struct PreTokenizerStage {
    PreTokenizerKind kind;
    // split
    Pattern pattern;
    Behavior behavior = Behavior::isolated;
    bool invert = false;
    // byte_level
    bool add_prefix_space = false;
    bool use_regex = true;  // cut by the pattern of byte-level files (the fast path's scanner)
    // Pieces leave the stage spelled in the byte-level alphabet; false when
    // the model takes their bytes as they are (no stage after it looks at them).
    bool to_alphabet = true;
    // metaspace
    std::string replacement;
    Prepend prepend = Prepend::always;
    bool split_pieces = true;
};

enum class DecoderKind : uint8_t { byte_level, metaspace, replace, byte_fallback, fuse, strip, bpe_suffix };

struct DecoderStage {
    DecoderKind kind;
    Pattern pattern;       // replace
    std::string content;   // replace: the replacement; metaspace: the replacement; bpe_suffix: the suffix
    Prepend prepend = Prepend::always;  // metaspace
    uint32_t strip_char = 0;            // strip
    size_t strip_start = 0, strip_stop = 0;
};

}  // namespace pipeline

// The ids of one character's keys as the model spells a piece: the
// character alone, after the continuing_subword_prefix (not first in its
// piece), before the end_of_word_suffix (last), with both; kNone where the
// vocabulary has no such key.  Indexed by (inner ? 1 : 0) | (last ? 2 : 0).
struct CharIds {
    uint32_t ids[4];
};

// Invariants: every id in `token_ids` is below tokens.size(); byte_tokens[b]
// is the id of "<0xHH>" or kNone; unk is kNone when the model has none.
struct Pipeline {
    std::vector<pipeline::NormalizerStage> normalizers;
    std::vector<pipeline::PreTokenizerStage> pre_tokenizers;
    std::vector<pipeline::DecoderStage> decoders;
    bool has_decoder = false;  // without one, decoding joins the tokens with spaces
    // A ByteLevel stage exists: the vocabulary spells the byte-level alphabet.
    bool byte_level = false;
    // Pieces go to the model's byte merger as bytes (a byte-level
    // vocabulary without affixes, which spells every byte or has no unk).
    bool byte_pieces = false;

    // Model settings.
    std::string prefix, suffix;  // continuing_subword_prefix, end_of_word_suffix
    uint32_t unk = kNone;
    bool fuse_unk = false;
    // No merge rule has unk in either part, so no merge crosses it: the
    // symbols on either side merge apart (a CJK word of a vocabulary
    // without CJK is all unk).
    bool unk_alone = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
    uint32_t byte_tokens[256];
    // Where the byte merger may cut a piece (empty unless byte_pieces).
    pipeline::JoinFilter joins;
    // The same for the pieces of a byte-level vocabulary spelled a symbol a
    // character, without a continuing_subword_prefix (cut_spelled): made
    // on the first piece worth cutting, as spelling its rules' tokens back
    // cost a large vocabulary's load ~12 M instructions.  spelled_symbols:
    // the bytes whose character is a symbol in every place of a piece.
    bool cut_spelled = false;
    std::bitset<256> spelled_symbols;
    mutable std::once_flag spelled_joins_made;
    mutable pipeline::JoinFilter spelled_joins;

    // Vocabulary and added tokens by string, and every id's string.
    std::unordered_map<std::string, uint32_t> token_ids;
    std::vector<std::string> tokens;
    std::vector<bool> named;  // an id some string names
    // Every character some vocabulary string contains, with the ids of its
    // keys (a character no string contains has none); those below
    // kLowChars also in low_char_ids, by character (all kNone when the
    // vocabulary has no key of it), where most text looks them up.
    std::unordered_map<uint32_t, CharIds> char_ids;
    static constexpr uint32_t kLowChars = 0x800;
    std::vector<CharIds> low_char_ids;
    // The characters of the Basic Multilingual Plane in char_ids: most
    // characters of a script the vocabulary lacks are turned away here
    // (8 KiB) instead of by a miss in the map.
    std::bitset<0x10000> bmp_chars;

    const CharIds* ids_of_char(uint32_t c) const {
        if (c < kLowChars) return &low_char_ids[c];
        if (c < 0x10000 && !bmp_chars[c]) return nullptr;
        const auto at = char_ids.find(c);
        return at == char_ids.end() ? nullptr : &at->second;
    }
};

}  // namespace vantrel
