// Places in a piece that no merge can cross.  Merging joins two symbols only
// by a rule, and the first merge across a place joins a symbol that ends
// there with one that starts there, both tokens of the rule.  Where no
// rule's left part can end and its right part begin, the bytes on either
// side merge as they would alone: the piece may be cut there and its parts
// merged (and cached) one by one, with the same ids.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../model.h"

namespace vantrel::pipeline {

// A place is judged by at most two bytes on each side of it, as each rule
// leaves them: the last two bytes of its left part (or its one byte) and
// the first two of its right part.  Both sets are bits, so a place a rule
// could cross is never taken for one it cannot; a hash that collides only
// finds fewer places.
class JoinFilter {
public:
    // For pieces of bytes, each token standing for its own bytes.
    void build(const TokenizerModel& model);
    // For pieces spelled in the byte-level alphabet, a symbol a character,
    // whose last symbol carries `suffix` (the end_of_word_suffix):
    // tokens[id] spells each token, and `symbols` holds the bytes whose
    // character is a symbol in every place of a piece.  A token stands
    // for its spelling's bytes without the suffix: the symbol that carries
    // it ends the piece, so no place is after it, and the places before it
    // are judged by its bytes as any other.
    void build_spelled(const TokenizerModel& model, const std::vector<std::string>& tokens, std::string_view suffix,
                       const std::bitset<256>& symbols);
    bool empty() const { return contexts_.empty(); }

    // Whether `piece` is one to merge in parts: one with characters of three
    // or four bytes (CJK text is long pieces that seldom recur, made of parts
    // that mostly do; the parts of words in other scripts recur less than
    // cutting them costs), and one whose bytes the byte merger takes each as
    // a symbol of its own: a byte it drops (or fuses into unk) brings
    // symbols together that the bytes around a place do not show.
    bool worth_cutting(std::string_view piece) const {
        unsigned seen = 0;
        for (const char c : piece) seen |= byte_kinds_[uint8_t(c)];
        return seen == kLongCharacter;
    }

    // Whether some rule may join p[0, at) and p[at, n) (0 < at < n).
    // Inlined where places are walked: a call a place cost falcon's CJK
    // text 2 %.
    [[gnu::always_inline]] bool may_join(const unsigned char* p, size_t at, size_t n) const {
        const unsigned x = p[at - 1], y = p[at];
        if (!(pairs_[(x << 8 | y) >> 6] >> (y & 63) & 1)) return false;
        const unsigned left2 = at >= 2 ? p[at - 2] << 8 | x : kNoByte, right2 = at + 2 <= n ? y << 8 | p[at + 1] : kNoByte;
        return has(context(1, x, 1, y)) || (left2 != kNoByte && has(context(2, left2, 1, y))) ||
               (right2 != kNoByte && (has(context(1, x, 2, right2)) || (left2 != kNoByte && has(context(2, left2, 2, right2)))));
    }

    // Calls part(start, end) for each part of p[0, n) between the places
    // no rule may join, in order; places are only at the starts of
    // characters.  A piece with no such place is one part, [0, n).
    template <class Part>
    [[gnu::always_inline]] void for_each_part(const unsigned char* p, size_t n, Part&& part) const {
        size_t start = 0;
        for (size_t at = 1; at < n; ++at) {
            if ((p[at] & 0xC0) == 0x80 || may_join(p, at, n)) continue;
            part(start, at);
            start = at;
        }
        part(start, n);
    }

private:
    // The bytes at either end of what a token stands for in a piece: count
    // is its length up to 2 (0: none, or not known), first[0, count) its
    // first bytes and last[2 - count, 2) its last.
    struct Ends {
        uint8_t count;
        uint8_t first[2], last[2];
    };

    // The filter of the model's rules, with ends_of(id) the Ends of token id
    // (a count of 0 in a rule leaves no filter) and symbol(b) whether byte b
    // is a symbol of its own.
    template <class EndsOf, class IsSymbol>
    void build_from(const TokenizerModel& model, EndsOf&& ends_of, IsSymbol&& symbol);

    static constexpr unsigned kNoByte = ~0u;
    static constexpr int kContextBits = 20;

    static uint64_t context(unsigned left_bytes, unsigned left, unsigned right_bytes, unsigned right) {
        const uint64_t key = uint64_t(left_bytes << 2 | right_bytes) << 32 | uint64_t(left) << 16 | right;
        return (key * 0x9e3779b97f4a7c15ull) >> (64 - kContextBits);
    }
    bool has(uint64_t bit) const { return contexts_[bit >> 6] >> (bit & 63) & 1; }

    // Bit x << 8 | y: a rule's left part ends with byte x and its right part
    // starts with y.
    std::vector<uint64_t> pairs_;
    // Bit `context` of every rule's bytes on either side of its place.
    std::vector<uint64_t> contexts_;
    // For each byte, kNoSymbol when it is none of its own, kLongCharacter
    // when it starts a character of three or four bytes.
    static constexpr uint8_t kLongCharacter = 1, kNoSymbol = 2;
    uint8_t byte_kinds_[256] = {};
};

}  // namespace vantrel::pipeline
