// One-pass recursive-descent JSON reader.
//
// Containers collect their children on two reusable stacks (pending array
// items, pending object members); when a container closes, its children are
// copied into one contiguous arena run and popped. Nested children are
// therefore finished before their parent and the stacks only ever hold the
// open containers' siblings.
//
// Error positions. Every error names one offending byte (or the end of the
// text for the EOF errors) and is reported at index i = min(offset + 1, size):
// line = 1 + number of LF before i, column = i - (index after the last LF
// before i). So the column is the 1-based byte column of the offending byte;
// at end of text it is that of the last byte (0 when the text is empty or
// ends with LF), and a raw LF inside a string is reported as column 0 of the
// following line. This is the position rule of the strict readers that
// tokenizer.json files are written for, so the messages agree with theirs.
#include "json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "pool.h"

namespace vantrel::json {

namespace {

constexpr unsigned kMaxDepth = 128;
// Key bytes compared as integers before sorting falls back to plain
// comparisons (bounds the recursion of the key sort).
constexpr size_t kMaxPrefixDepth = 64;

enum class Error : uint8_t {
    eof_list,
    eof_object,
    eof_string,
    eof_value,
    expected_colon,
    expected_list_comma,
    expected_object_comma,
    expected_ident,
    expected_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_code_point,
    control_character,
    key_must_be_string,
    lone_surrogate,
    trailing_comma,
    trailing_characters,
    end_of_hex_escape,
    recursion_limit,
};

// Indexed by Error.
constexpr const char* kDescriptions[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// Bytes a string scan passes over without a closer look: printable ASCII
// other than the quote and the backslash.
struct PlainTable {
    bool plain[256] = {};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighs = 0x8080808080808080;

uint64_t load_word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Number of whole bytes before the first flagged (high-bit) byte of a
// nonzero mask in text order.
size_t bytes_before(uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little) return size_t(std::countr_zero(mask)) >> 3;
    else return size_t(std::countl_zero(mask)) >> 3;
}

// Flags (high bit) the bytes of w equal to c. Borrows only run upwards from
// a true match, so the first flag in text order is always exact.
uint64_t bytes_equal(uint64_t w, unsigned char c) {
    const uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHighs;
}

// The first byte at or after p that a string scan must look at: a quote,
// backslash, control character or non-ASCII byte; eight bytes at a time.
const char* skip_plain(const char* p, const char* end) {
    for (; end - p >= 8; p += 8) {
        const uint64_t w = load_word(p);
        const uint64_t mask = ((w - kOnes * 0x20) & ~w & kHighs) | bytes_equal(w, '"') | bytes_equal(w, '\\') |
                              (w & kHighs);
        if (mask) return p + bytes_before(mask);
    }
    while (p != end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

bool is_space(char c) {
    const unsigned u = static_cast<unsigned char>(c);
    return u <= ' ' && (uint64_t(0x100002600) >> u & 1);  // space, tab, LF, CR
}

// Past spaces, tabs, LF and CR; runs of spaces (indentation) eight at a time.
const char* skip_space(const char* p, const char* end) {
    if (p != end && !is_space(*p)) return p;  // the common case: no space at all
    for (;;) {
        if (end - p >= 8) {
            const uint64_t x = load_word(p) ^ (kOnes * ' ');
            if (x == 0) {
                p += 8;
                continue;
            }
            p += bytes_before((((x & ~kHighs) + ~kHighs) | x) & kHighs);
        }
        if (p == end || !is_space(*p)) return p;
        ++p;
    }
}

bool is_digit(char c) { return unsigned(static_cast<unsigned char>(c)) - unsigned('0') < 10u; }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    const unsigned lower = static_cast<unsigned char>(c) | 0x20;
    return lower - 'a' < 6u ? int(lower - 'a' + 10) : -1;
}

// Length of the well-formed UTF-8 sequence (of a non-ASCII scalar value)
// starting at p, or 0 when the bytes there are not one.
size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned c = p[0];
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (size_t(end - p) < n || p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return n;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Blocks of raw storage for item runs, member runs and unescaped strings.
// Every run lies inside one block; blocks never move, so pointers into them
// stay valid for the Document's life.
class BlockArena {
public:
    explicit BlockArena(size_t block_size) : block_size_(block_size) {}

    // Uninitialised room for n objects of a trivially copyable type.
    template <class T>
    T* allocate(size_t n) {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 16);
        const size_t bytes = (n * sizeof(T) + 15) & ~size_t(15);
        if (bytes > left_) {
            // A large run gets a block of its own so the current block's
            // remainder is not wasted.
            if (bytes > block_size_ / 4)
                return reinterpret_cast<T*>(blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(bytes)).get());
            next_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(block_size_)).get();
            left_ = block_size_;
        }
        T* p = reinterpret_cast<T*>(next_);
        next_ += bytes;
        left_ -= bytes;
        return p;
    }

    // Takes over the blocks of `other`, whose runs stay where they are.
    void adopt(BlockArena& other) {
        for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
        other.blocks_.clear();
        other.left_ = 0;
    }

    template <class T>
    T* copy(const T* first, size_t n) {
        T* out = allocate<T>(n);
        if (n) std::memcpy(static_cast<void*>(out), first, n * sizeof(T));
        return out;
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    size_t left_ = 0;
    size_t block_size_;
};

struct Document::Arena : BlockArena {
    using BlockArena::BlockArena;
    Value root;
};

class Parser {
public:
    Parser(std::string_view text, BlockArena& arena)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), arena_(arena) {}

    bool parse_document(Value& root, ParseError& error) {
        if (parse_value(root, 0)) {
            skip_space();
            if (p_ == end_) return true;
            fail(Error::trailing_characters, p_);
        }
        error.description = kDescriptions[static_cast<size_t>(error_)];
        const size_t i = std::min(size_t(error_at_ - begin_) + 1, size_t(end_ - begin_));
        const void* last_lf = memrchr(begin_, '\n', i);
        const size_t line_start = last_lf ? static_cast<const char*>(last_lf) - begin_ + 1 : 0;
        error.line = 1 + size_t(std::count(begin_, begin_ + line_start, '\n'));
        error.column = i - line_start;
        return false;
    }

private:
    bool fail(Error e, const char* at) {
        error_ = e;
        error_at_ = at;
        return false;
    }

    void skip_space() { p_ = vantrel::json::skip_space(p_, end_); }

    bool parse_value(Value& out, unsigned depth) {
        skip_space();
        if (p_ == end_) return fail(Error::eof_value, end_);
        switch (*p_) {
        case '"':
            out.kind_ = Kind::string;
            ++p_;
            return parse_string(out.u_.s, out.size_);
        case '[':
            return parse_array(out, depth);
        case '{':
            return parse_object(out, depth);
        case 't':
            out.kind_ = Kind::boolean;
            out.u_.b = true;
            return parse_word("true");
        case 'f':
            out.kind_ = Kind::boolean;
            out.u_.b = false;
            return parse_word("false");
        case 'n':
            out.kind_ = Kind::null;
            return parse_word("null");
        default:
            if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
            return fail(Error::expected_value, p_);
        }
    }

    bool parse_word(std::string_view word) {
        ++p_;
        for (size_t k = 1; k < word.size(); ++k, ++p_) {
            if (p_ == end_) return fail(Error::eof_value, end_);
            if (*p_ != word[k]) return fail(Error::expected_ident, p_);
        }
        return true;
    }

    // Opening quote consumed. Strings without escapes point into the text;
    // the others are unescaped into scratch_ and then copied to the arena.
    bool parse_string(const char*& out, uint32_t& size) {
        const char* run = p_;
        bool escaped = false;
        bool bad_utf8 = false;
        for (;;) {
            p_ = skip_plain(p_, end_);
            if (p_ == end_) return fail(Error::eof_string, end_);
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                if (bad_utf8) return fail(Error::invalid_code_point, p_);
                if (!escaped) {
                    out = run;
                    size = uint32_t(p_ - run);
                } else {
                    scratch_.append(run, p_);
                    out = arena_.copy(scratch_.data(), scratch_.size());
                    size = uint32_t(scratch_.size());
                }
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!escaped) scratch_.clear();
                escaped = true;
                scratch_.append(run, p_);
                if (!parse_escape()) return false;
                run = p_;
                continue;
            }
            if (c < 0x20) return fail(Error::control_character, p_);
            // Byte-level vocabularies spell half the bytes as two-byte
            // characters: a run of them is checked here, without the word
            // scan between one character and the next.
            do {
                const size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                                      reinterpret_cast<const unsigned char*>(end_));
                bad_utf8 |= n == 0;
                p_ += n ? n : 1;
            } while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x80);
        }
    }

    // At the backslash; appends the unescaped text to scratch_.
    bool parse_escape() {
        if (++p_ == end_) return fail(Error::eof_string, end_);
        const char c = *p_++;
        switch (c) {
        case '"': scratch_ += '"'; return true;
        case '\\': scratch_ += '\\'; return true;
        case '/': scratch_ += '/'; return true;
        case 'b': scratch_ += '\b'; return true;
        case 'f': scratch_ += '\f'; return true;
        case 'n': scratch_ += '\n'; return true;
        case 'r': scratch_ += '\r'; return true;
        case 't': scratch_ += '\t'; return true;
        case 'u': return parse_unicode_escape();
        default: return fail(Error::invalid_escape, p_ - 1);
        }
    }

    // After "\u". A leading surrogate must be followed by an escaped
    // trailing one; the pair becomes one scalar value.
    bool parse_unicode_escape() {
        uint32_t cp;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Error::lone_surrogate, p_ - 1);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            for (const char expected : {'\\', 'u'}) {
                if (p_ == end_) return fail(Error::eof_string, end_);
                if (*p_ != expected) return fail(Error::end_of_hex_escape, p_);
                ++p_;
            }
            uint32_t low;
            if (!parse_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(Error::lone_surrogate, p_ - 1);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        return true;
    }

    bool parse_hex4(uint32_t& out) {
        if (end_ - p_ < 4) return fail(Error::eof_string, end_);
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hex_value(p_[k]);
            if (v < 0) return fail(Error::invalid_escape, p_ + 3);
            out = out << 4 | uint32_t(v);
        }
        p_ += 4;
        return true;
    }

    // Integers that fit stay exact (uint for >= 0, sint for < 0); everything
    // else, -0 and integers beyond 64 bits included, is a double.
    bool parse_number(Value& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative && ++p_ == end_) return fail(Error::eof_value, end_);
        uint64_t magnitude = 0;
        bool too_long = false;  // integer part beyond 2^64-1
        bool nonzero = false;   // any nonzero digit
        if (*p_ == '0') {
            ++p_;
            if (p_ != end_ && is_digit(*p_)) return fail(Error::invalid_number, p_);
        } else if (is_digit(*p_)) {
            for (; p_ != end_ && is_digit(*p_); ++p_) {
                const uint64_t d = uint64_t(*p_ - '0');
                if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) too_long = true;
                magnitude = magnitude * 10 + d;
            }
            nonzero = true;
        } else {
            return fail(Error::invalid_number, p_);
        }
        // Decimal exponent of the leading digit, for telling overflow from
        // underflow when the double is out of range.
        int64_t scale = nonzero ? p_ - start - negative : 0;
        bool real = false;
        if (p_ != end_ && *p_ == '.') {
            real = true;
            if (++p_ == end_) return fail(Error::eof_value, end_);
            if (!is_digit(*p_)) return fail(Error::invalid_number, p_);
            for (; p_ != end_ && is_digit(*p_); ++p_) {
                if (!nonzero) {
                    if (*p_ == '0') --scale;
                    else nonzero = true;
                }
            }
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            real = true;
            ++p_;
            bool exp_negative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
            if (p_ == end_) return fail(Error::eof_value, end_);
            if (!is_digit(*p_)) return fail(Error::invalid_number, p_);
            int32_t exponent = 0;
            for (; p_ != end_ && is_digit(*p_); ++p_) {
                const int32_t d = *p_ - '0';
                if (exponent > (std::numeric_limits<int32_t>::max() - d) / 10) {
                    // An exponent beyond 32 bits: infinite unless the value
                    // is zero or the exponent negative.
                    if (nonzero && !exp_negative) return fail(Error::number_out_of_range, p_);
                    exponent = std::numeric_limits<int32_t>::max();
                    continue;
                }
                exponent = exponent * 10 + d;
            }
            scale += exp_negative ? -int64_t(exponent) : int64_t(exponent);
        }
        if (!real && !too_long) {
            if (!negative) {
                out.kind_ = Kind::uint;
                out.u_.u = magnitude;
                return true;
            }
            if (magnitude != 0 && magnitude <= uint64_t(1) << 63) {
                out.kind_ = Kind::sint;
                out.u_.i = int64_t(~magnitude + 1);
                return true;
            }
        }
        out.kind_ = Kind::real;
        const auto result = std::from_chars(start, p_, out.u_.d);
        if (result.ec == std::errc::result_out_of_range) {
            if (scale > 0) return fail(Error::number_out_of_range, p_ - 1);
            out.u_.d = negative ? -0.0 : 0.0;
        }
        return true;
    }

    // At the opening bracket of a container closed by `close`; consumes it
    // and any space after it. `done` is set for an empty container.
    bool open_container(unsigned depth, char close, Error eof, bool& done) {
        if (depth == kMaxDepth) return fail(Error::recursion_limit, p_);
        ++p_;
        skip_space();
        if (p_ == end_) return fail(eof, end_);
        done = *p_ == close;
        return true;
    }

    // After an element: consumes the separator and the space around it, or
    // the closing bracket, which sets `done`.
    bool next_element(char close, Error eof, Error expected, bool& done) {
        skip_space();
        if (p_ == end_) return fail(eof, end_);
        done = *p_ == close;
        if (done) {
            ++p_;
            return true;
        }
        if (*p_ != ',') return fail(expected, p_);
        ++p_;
        skip_space();
        if (p_ == end_) return fail(Error::eof_value, end_);
        if (*p_ == close) return fail(Error::trailing_comma, p_);
        return true;
    }

    bool parse_array(Value& out, unsigned depth) {
        const size_t base = items_.size();
        bool done;
        if (!open_container(depth, ']', Error::eof_list, done)) return false;
        if (done) ++p_;
        else if (in_parts(p_)) parse_in_parts(depth, items_, *p_, done);
        while (!done) {
            Value item;
            if (!parse_value(item, depth + 1)) return false;
            items_.push_back(item);
            if (!next_element(']', Error::eof_list, Error::expected_list_comma, done)) return false;
        }
        out.kind_ = Kind::array;
        out.size_ = uint32_t(items_.size() - base);
        out.u_.items = arena_.copy(items_.data() + base, out.size_);
        items_.resize(base);
        return true;
    }

    // A part of a large container's elements (values, or members): where
    // it starts, the place after its last element (the next element's
    // start, or the closing bracket), and what it read.
    template <class Element>
    struct Part {
        const char* start = nullptr;
        const char* end = nullptr;
        bool ok = false;
        bool closed = false;
        std::vector<Element> elements;
        std::unique_ptr<BlockArena> arena;
    };

    // Text left at a container's first element from which it may be read
    // in parts, the elements it must show early (see many_elements_at), and
    // the most parts.
    static constexpr size_t kPartsFrom = size_t(1) << 20;
    static constexpr size_t kPartsFromElements = 256;
    static constexpr size_t kMaxParts = 8;

    // Whether the container whose first element starts at p is read in
    // parts: not inside a part, and only a long one of many elements.
    bool in_parts(const char* p) const {
        return !in_part_ && size_t(end_ - p) >= kPartsFrom && many_elements_at(p);
    }

    // The elements of a large container (a vocabulary, its merges) in parts
    // on the pool, appended to `stack`.  The text left is cut into parts,
    // each starting at the first place after its cut that looks like an
    // element's start (a comma, space, then `first`: a quote, or the
    // bracket that the first element starts with), each read by a parser of
    // its own up to the first element at or after the next part's start,
    // or to the end of the container.  A part is taken only when the one
    // before it stopped just where it starts: then it starts at an element
    // of this container and read what this parser would have read.  At the
    // first part not taken (its cut fell inside a string, it failed, or the
    // container ended before it) this parser goes on alone from where the
    // last part taken stopped, and meets any error itself.  Sets `done` when
    // the parts reach the end.
    template <class Element>
    void parse_in_parts(unsigned depth, std::vector<Element>& stack, char first, bool& done) {
        const char close = std::is_same_v<Element, Member> ? '}' : ']';
        const size_t parts = std::min<size_t>(kMaxParts, size_t(end_ - p_) / (kPartsFrom / 4));
        std::vector<Part<Element>> part(parts);
        part[0].start = p_;
        bool cut = false;
        for (size_t k = 1; k < parts; ++k) {
            part[k].start = element_after(p_ + (end_ - p_) * k / parts, first);
            cut = cut || part[k].start;
        }
        if (!cut) return;
        // Memory for a part's elements comes from this thread, whose heap
        // keeps it for the next load; a worker's would not.
        for (size_t k = 0; k < parts; ++k) {
            if (!part[k].start) continue;
            const char* next = k + 1 < parts && part[k + 1].start ? part[k + 1].start : end_;
            part[k].elements.reserve(size_t(std::max(next, part[k].start) - part[k].start) / 16);
            part[k].arena = std::make_unique<BlockArena>(std::max<size_t>(size_t(end_ - part[k].start) / parts, 4096));
        }
        std::atomic<size_t> closed_in{parts};
        parallel_for(parts, 1, [&](size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) {
                Part<Element>& it = part[k];
                if (!it.start || k > closed_in.load(std::memory_order_relaxed)) continue;
                const char* stop = k + 1 < parts ? part[k + 1].start : nullptr;
                Parser reader({begin_, size_t(end_ - begin_)}, *it.arena);
                reader.in_part_ = true;
                reader.p_ = it.start;
                it.ok = reader.read_part(depth, close, stop, k, closed_in, it);
                if (it.ok && it.closed) {
                    size_t seen = closed_in.load(std::memory_order_relaxed);
                    while (k < seen && !closed_in.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
                    }
                }
            }
        });
        // The stack grows once: growing it part by part would copy what it
        // holds, over memory a first load has to fault in.
        size_t taken = 0;
        for (const char* at = p_; const Part<Element>& it : part) {
            if (!it.ok || it.start != at) break;
            taken += it.elements.size();
            if (it.closed) break;
            at = it.end;
        }
        stack.reserve(stack.size() + taken);
        const char* at = p_;
        for (Part<Element>& it : part) {
            if (!it.ok || it.start != at) break;
            stack.insert(stack.end(), it.elements.begin(), it.elements.end());
            arena_.adopt(*it.arena);
            if (it.closed) {
                p_ = it.end + 1;
                done = true;
                return;
            }
            at = it.end;
        }
        p_ = at;
    }

    // Reads part k of a container's elements from p_ (see parse_in_parts).
    // False when it fails or a part before it ended the container.
    template <class Element>
    bool read_part(unsigned depth, char close, const char* stop, size_t k, const std::atomic<size_t>& closed_in,
                   Part<Element>& out) {
        for (;;) {
            if (k > closed_in.load(std::memory_order_relaxed)) return false;
            Element element;
            if (!parse_element(element, depth)) return false;
            out.elements.push_back(element);
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == close) {
                out.closed = true;
                out.end = p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
            if (p_ == end_ || *p_ == close) return false;
            if (stop && p_ >= stop) {
                out.end = p_;
                return true;
            }
        }
    }

    // The first place from `p` on that follows a comma and its space and
    // starts with `first` (a quote or a bracket), or null.
    const char* element_after(const char* p, char first) const {
        if (first != '"' && first != '[') return nullptr;
        for (; p < end_; ++p) {
            if (*p != ',') continue;
            const char* q = vantrel::json::skip_space(p + 1, end_);
            if (q != end_ && *q == first) return q;
        }
        return nullptr;
    }

    // Whether the container whose first element starts at p has at least
    // kPartsFromElements elements in its next kPartsFrom / 16 bytes, by a
    // plain scan of brackets and strings: an estimate that only decides
    // whether to read it in parts.  A container of a few large values (the
    // document, its model) would leave all of them to one part.
    bool many_elements_at(const char* p) const {
        const char* end = p + std::min(kPartsFrom / 16, size_t(end_ - p));
        size_t open = 1, commas = 0;
        while (p < end) {
            const char c = *p++;
            if (c == '"') {
                while (p < end && *p != '"') p += *p == '\\' && end - p > 1 ? 2 : 1;
                p += p < end;
            } else if (c == '[' || c == '{') {
                ++open;
            } else if (c == ']' || c == '}') {
                if (--open == 0) return false;
            } else if (c == ',' && open == 1 && ++commas == kPartsFromElements) {
                return true;
            }
        }
        return false;
    }

    // A member at p_, its value one level below the object's `depth`.
    bool parse_member(Member& member, unsigned depth) {
        if (*p_ != '"') return fail(Error::key_must_be_string, p_);
        ++p_;
        const char* key;
        uint32_t key_size;
        if (!parse_string(key, key_size)) return false;
        member.key = {key, key_size};
        skip_space();
        if (p_ == end_) return fail(Error::eof_object, end_);
        if (*p_ != ':') return fail(Error::expected_colon, p_);
        ++p_;
        return parse_value(member.value, depth + 1);
    }

    bool parse_element(Value& item, unsigned depth) { return parse_value(item, depth + 1); }
    bool parse_element(Member& member, unsigned depth) { return parse_member(member, depth); }

    bool parse_object(Value& out, unsigned depth) {
        const size_t base = members_.size();
        bool done;
        if (!open_container(depth, '}', Error::eof_object, done)) return false;
        if (done) ++p_;
        else if (in_parts(p_)) parse_in_parts(depth, members_, '"', done);
        while (!done) {
            Member member;
            if (!parse_member(member, depth)) return false;
            members_.push_back(member);
            if (!next_element('}', Error::eof_object, Error::expected_object_comma, done)) return false;
        }
        out.kind_ = Kind::object;
        const Member* members = members_.data() + base;
        const size_t n = members_.size() - base;
        if (ascending(members, n)) {
            out.u_.members = arena_.copy(members, n);
            out.size_ = uint32_t(n);
        } else {
            out.u_.members = sorted_copy(members, n, out.size_);
        }
        members_.resize(base);
        return true;
    }

    static bool ascending(const Member* members, size_t n) {
        for (size_t i = 1; i < n; ++i)
            if (!(members[i - 1].key < members[i].key)) return false;
        return true;
    }

    // The members in key order, of each run of equal keys only the last,
    // copied to the arena; `size` gets their number.
    Member* sorted_copy(const Member* members, size_t n, uint32_t& size) {
        order_.resize(n);
        order_spare_.resize(n);
        for (size_t i = 0; i < n; ++i) order_[i] = {0, uint32_t(i), uint32_t(members[i].key.size())};
        sort_keys(members, 0, n, 0);
        Member* out = arena_.allocate<Member>(n);
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            const Member& m = members[order_[i].index];
            if (i + 1 < n && order_[i + 1].size == order_[i].size && members[order_[i + 1].index].key == m.key)
                continue;
            out[kept++] = m;
        }
        size = uint32_t(kept);
        return out;
    }

    // Sorts order_[lo, hi), whose keys agree in their first `offset` bytes,
    // by key and then by position: eight key bytes at a time as one integer
    // (most comparisons are integer ones), recursing into runs that tie.
    void sort_keys(const Member* members, size_t lo, size_t hi, size_t offset) {
        const auto first = order_.begin() + ptrdiff_t(lo), last = order_.begin() + ptrdiff_t(hi);
        const auto key_of = [members](const KeyOrder& r) { return members[r.index].key; };
        if (offset >= kMaxPrefixDepth) {  // long shared prefixes: plain comparisons
            std::sort(first, last, [&](const KeyOrder& a, const KeyOrder& b) {
                const int c = key_of(a).compare(key_of(b));
                return c != 0 ? c < 0 : a.index < b.index;
            });
            return;
        }
        for (auto it = first; it != last; ++it) it->prefix = key_prefix(key_of(*it), offset);
        if (hi - lo >= 256) {
            radix_sort_by_prefix(lo, hi);
        } else {
            std::sort(first, last, [](const KeyOrder& a, const KeyOrder& b) {
                return a.prefix != b.prefix ? a.prefix < b.prefix : a.index < b.index;
            });
        }
        for (size_t i = lo, j; i < hi; i = j) {
            bool longer = order_[i].size > offset + 8;
            for (j = i + 1; j < hi && order_[j].prefix == order_[i].prefix; ++j) longer = longer || order_[j].size > offset + 8;
            if (j - i < 2) continue;
            if (longer) {
                sort_keys(members, i, j, offset + 8);
            } else {
                // Equal but for zero padding: the shorter key comes first.
                std::sort(order_.begin() + ptrdiff_t(i), order_.begin() + ptrdiff_t(j),
                          [&](const KeyOrder& a, const KeyOrder& b) {
                              return a.size != b.size ? a.size < b.size : a.index < b.index;
                          });
            }
        }
    }

    // Stable LSD radix sort of order_[lo, hi) by prefix; a byte that is the
    // same in every record costs no pass.
    void radix_sort_by_prefix(size_t lo, size_t hi) {
        const size_t n = hi - lo;
        std::vector<std::array<uint32_t, 256>> counts(8);
        for (size_t i = lo; i < hi; ++i)
            for (int b = 0; b < 8; ++b) ++counts[b][(order_[i].prefix >> (8 * b)) & 0xFF];
        KeyOrder* from = order_.data() + lo;
        KeyOrder* to = order_spare_.data() + lo;
        for (int b = 0; b < 8; ++b) {
            std::array<uint32_t, 256>& count = counts[b];
            if (count[(from[0].prefix >> (8 * b)) & 0xFF] == n) continue;
            uint32_t sum = 0;
            for (uint32_t& c : count) sum += std::exchange(c, sum);
            for (size_t i = 0; i < n; ++i) to[count[(from[i].prefix >> (8 * b)) & 0xFF]++] = from[i];
            std::swap(from, to);
        }
        if (from != order_.data() + lo) std::copy_n(from, n, order_.data() + lo);
    }

    // Key bytes [offset, offset + 8), zero-padded, as a big-endian integer:
    // its order agrees with byte order wherever two of them differ.
    static uint64_t key_prefix(std::string_view key, size_t offset) {
        unsigned char bytes[8] = {};
        if (key.size() > offset) std::memcpy(bytes, key.data() + offset, std::min<size_t>(key.size() - offset, 8));
        uint64_t v = 0;
        for (unsigned char b : bytes) v = v << 8 | b;
        return v;
    }

    // A member in the key sort: `prefix` holds the key bytes being compared
    // (see key_prefix), `index` its position in the text, `size` its length.
    struct KeyOrder {
        uint64_t prefix;
        uint32_t index;
        uint32_t size;
    };

    const char* begin_;
    const char* p_;
    const char* end_;
    BlockArena& arena_;
    bool in_part_ = false;
    std::vector<Value> items_;
    std::vector<Member> members_;
    std::string scratch_;
    std::vector<KeyOrder> order_;
    std::vector<KeyOrder> order_spare_;
    Error error_ = Error::eof_value;
    const char* error_at_ = nullptr;
};

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

bool Document::parse(std::string_view text, ParseError& error) {
    root_ = nullptr;
    arena_ = std::make_unique<Arena>(std::max<size_t>(text.size() / 2, 4096));
    Parser parser(text, *arena_);
    if (!parser.parse_document(arena_->root, error)) {
        arena_.reset();
        return false;
    }
    root_ = &arena_->root;
    return true;
}

const Value& Document::root() const {
    static const Value null_value;
    return root_ ? *root_ : null_value;
}

const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::object) return nullptr;
    const Member* end = u_.members + size_;
    const Member* it = std::lower_bound(u_.members, end, key,
                                        [](const Member& m, std::string_view k) { return m.key < k; });
    return it != end && it->key == key ? &it->value : nullptr;
}

bool Value::has_string(std::string_view key, std::string_view text) const {
    const Value* v = find(key);
    return v && v->kind_ == Kind::string && v->as_string() == text;
}

}  // namespace vantrel::json
