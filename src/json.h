// A small JSON reader: one pass over the text into an immutable value tree.
//
// Object members are kept sorted by key in byte order, a later duplicate key
// replaces the earlier one, and nesting deeper than 128 levels is an error.
// Strings that hold no escapes point into the source text, which must
// outlive the Document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::json {

enum class Kind : uint8_t { null, boolean, uint, sint, real, string, array, object };

struct Member;

class Value {
public:
    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_bool() const { return kind_ == Kind::boolean; }
    bool is_true() const { return kind_ == Kind::boolean && u_.b; }
    bool is_uint() const { return kind_ == Kind::uint; }  // non-negative integer
    bool is_string() const { return kind_ == Kind::string; }
    bool is_array() const { return kind_ == Kind::array; }
    bool is_object() const { return kind_ == Kind::object; }

    uint64_t as_uint() const { return u_.u; }   // Kind::uint
    int64_t as_sint() const { return u_.i; }    // Kind::sint (negative integers)
    double as_real() const { return u_.d; }     // Kind::real
    std::string_view as_string() const { return {u_.s, size_}; }

    // Arrays and objects.
    size_t size() const { return size_; }
    const Value& at(size_t i) const { return u_.items[i]; }       // array element
    const Member& member(size_t i) const;  // object member, key order

    // Object lookup by key; nullptr when absent or when this is not an object.
    const Value* find(std::string_view key) const;

    // find(key) when it holds a string equal to `text`.
    bool has_string(std::string_view key, std::string_view text) const;

    // Object whose "type" key holds the string `type`.
    bool has_type(std::string_view type) const { return has_string("type", type); }

private:
    friend class Parser;
    Kind kind_ = Kind::null;
    uint32_t size_ = 0;  // string bytes, array items or object members
    union {
        bool b;
        uint64_t u;
        int64_t i;
        double d;
        const char* s;
        const Value* items;
        const Member* members;
    } u_{};
};

struct Member {
    std::string_view key;
    Value value;
};

inline const Member& Value::member(size_t i) const { return u_.members[i]; }

struct ParseError {
    std::string description;  // e.g. "expected `,` or `]`"
    size_t line = 0;          // 1-based
    size_t column = 0;        // 1-based
};

class Document {
public:
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    // Parses one JSON value followed only by spaces, tabs, LF and CR.
    bool parse(std::string_view text, ParseError& error);

    const Value& root() const;

private:
    struct Arena;
    std::unique_ptr<Arena> arena_;
    const Value* root_ = nullptr;
};

}  // namespace vantrel::json
