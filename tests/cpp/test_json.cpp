// The JSON reader: error descriptions and positions, key order, duplicates,
// escapes, number classes, nesting limit, and the shared model files.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "harness.h"
#include "json.h"

using namespace vantrel::json;

namespace {

struct ErrorCase {
    std::string_view text;
    const char* description;
    size_t line;
    size_t column;
};

// Positions name the offending byte's 1-based column; EOF names the last
// byte, so a text ending in LF gives column 0 of the line after it.
const ErrorCase kErrorCases[] = {
    {R"j()j", "EOF while parsing a value", 1, 0},
    {R"j(   )j", "EOF while parsing a value", 1, 3},
    {R"j([1, 2)j", "EOF while parsing a list", 1, 5},
    {"[1,\n", "EOF while parsing a value", 2, 0},
    {R"j([)j", "EOF while parsing a list", 1, 1},
    {R"j({)j", "EOF while parsing an object", 1, 1},
    {R"j({"a")j", "EOF while parsing an object", 1, 4},
    {R"j({"a":1)j", "EOF while parsing an object", 1, 6},
    {R"j({"a":)j", "EOF while parsing a value", 1, 5},
    {R"j({"a":1,)j", "EOF while parsing a value", 1, 7},
    {R"j("abc)j", "EOF while parsing a string", 1, 4},
    {R"j("\)j", "EOF while parsing a string", 1, 2},
    {R"j("\u12)j", "EOF while parsing a string", 1, 5},
    {R"j("\uD800)j", "EOF while parsing a string", 1, 7},
    {R"j("\uD800\)j", "EOF while parsing a string", 1, 8},
    {R"j(tru)j", "EOF while parsing a value", 1, 3},
    {R"j(-)j", "EOF while parsing a value", 1, 1},
    {R"j(1.)j", "EOF while parsing a value", 1, 2},
    {R"j(1e+)j", "EOF while parsing a value", 1, 3},
    {R"j({"a" 1})j", "expected `:`", 1, 6},
    {R"j([1 2])j", "expected `,` or `]`", 1, 4},
    {R"j([1}])j", "expected `,` or `]`", 1, 3},
    {R"j([123abc])j", "expected `,` or `]`", 1, 5},
    {R"j({"a":1 "b":2})j", "expected `,` or `}`", 1, 8},
    {R"j([tru])j", "expected ident", 1, 5},
    {R"j(nul )j", "expected ident", 1, 4},
    {R"j(falsy)j", "expected ident", 1, 5},
    {R"j([,1])j", "expected value", 1, 2},
    {R"j([+1])j", "expected value", 1, 2},
    {R"j({"a":})j", "expected value", 1, 6},
    {"\n\n  ]", "expected value", 3, 3},
    {R"j("\x")j", "invalid escape", 1, 3},
    {R"j("\u00zz")j", "invalid escape", 1, 7},
    {R"j("\uz000")j", "invalid escape", 1, 7},
    {R"j([01])j", "invalid number", 1, 3},
    {R"j([-0])j", nullptr, 0, 0},
    {R"j([-])j", "invalid number", 1, 3},
    {R"j([-x])j", "invalid number", 1, 3},
    {R"j([1.])j", "invalid number", 1, 4},
    {R"j([1.e5])j", "invalid number", 1, 4},
    {R"j([1.5e])j", "invalid number", 1, 6},
    {R"j([1.5e+])j", "invalid number", 1, 7},
    {R"j([1e400])j", "number out of range", 1, 6},
    {R"j([-1.8e308])j", "number out of range", 1, 9},
    {R"j([1e99999999999999])j", "number out of range", 1, 13},
    {"[\"\xC3\"]", "invalid unicode code point", 1, 4},
    {"[\"\xED\xA0\x80\"]", "invalid unicode code point", 1, 6},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
    {"{\"a\tb\":1}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
    {R"j({1:2})j", "key must be a string", 1, 2},
    {R"j({,})j", "key must be a string", 1, 2},
    {R"j({"a":1,,})j", "key must be a string", 1, 8},
    {R"j("\uDC00")j", "lone leading surrogate in hex escape", 1, 7},
    {R"j("\uD800\u0041")j", "lone leading surrogate in hex escape", 1, 13},
    {R"j("\uD800\uD800")j", "lone leading surrogate in hex escape", 1, 13},
    {R"j([1,])j", "trailing comma", 1, 4},
    {R"j({"a":1, })j", "trailing comma", 1, 9},
    {R"j({"a":[1 , ]})j", "trailing comma", 1, 11},
    {R"j({"a":1} x)j", "trailing characters", 1, 9},
    {"1\n\n 2", "trailing characters", 3, 2},
    {R"j([]])j", "trailing characters", 1, 3},
    {R"j("\uD800x")j", "unexpected end of hex escape", 1, 8},
    {R"j("\uD800\n")j", "unexpected end of hex escape", 1, 9},
};

ParseError parse_error(std::string_view text) {
    Document doc;
    ParseError error;
    if (doc.parse(text, error)) error.description = "(parsed)";
    return error;
}

const Value& parse_ok(Document& doc, std::string_view text) {
    ParseError error;
    const bool ok = doc.parse(text, error);
    if (!ok) harness::fail(__FILE__, __LINE__, std::string(text) + ": " + error.description);
    return doc.root();
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(json_error_descriptions_and_positions) {
    for (const ErrorCase& c : kErrorCases) {
        const ParseError e = parse_error(c.text);
        const std::string expected = c.description ? c.description : "(parsed)";
        if (e.description != expected || (c.description && (e.line != c.line || e.column != c.column))) {
            std::ostringstream os;
            os << "input " << std::string(c.text) << ": got \"" << e.description << "\" at " << e.line << ":"
               << e.column << ", want \"" << expected << "\" at " << c.line << ":" << c.column;
            harness::fail(__FILE__, __LINE__, os.str());
        }
    }
}

TEST(json_failed_parse_leaves_null_root) {
    Document doc;
    parse_ok(doc, R"({"a":1})");
    ParseError error;
    CHECK(!doc.parse("[1,", error));
    CHECK(doc.root().is_null());
}

TEST(json_keys_sorted_by_bytes_later_duplicate_wins) {
    using namespace std::literals;
    Document doc;
    const Value& root = parse_ok(doc, R"({"b":1,"ab":2,"a":3,"\u00e9":4,"b":5,"":6,"a":7,"a\u0000":8,"z":9,"b":10})");
    const std::pair<std::string_view, uint64_t> expected[] = {
        {""sv, 6}, {"a"sv, 7}, {"a\0"sv, 8}, {"ab"sv, 2}, {"b"sv, 10}, {"z"sv, 9}, {"\xC3\xA9"sv, 4}};
    CHECK_EQ(root.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected) && i < root.size(); ++i) {
        CHECK(root.member(i).key == expected[i].first);
        CHECK_EQ(root.member(i).value.as_uint(), expected[i].second);
        CHECK(root.find(expected[i].first) == &root.member(i).value);
    }
    CHECK(root.find("c") == nullptr);
    CHECK(root.find("a\0b"sv) == nullptr);
    CHECK(root.find("b")->find("x") == nullptr);  // not an object
    CHECK(root.has_string("b", "10") == false);   // not a string
    Document typed;
    const Value& stage = parse_ok(typed, R"({"type":"Strip","content":" "})");
    CHECK(stage.has_type("Strip") && !stage.has_type("Str") && stage.has_string("content", " "));
}

// Objects large enough for every sorting path: keys sharing long prefixes,
// keys equal but for trailing NULs, and duplicates, against a reference map
// in which a later value replaces an earlier one.  The largest is read in
// parts, so duplicates also fall in different parts.
TEST(json_large_object_order_matches_reference) {
    std::mt19937 rng(7);
    const std::string stems[] = {"", "a", "ab", std::string("ab\0", 3), std::string(8, 'x'), std::string(9, 'x'),
                                 std::string(70, 'y'), "\xC4\xA0the", "\xE2\x96\x81"};
    for (const size_t n : {40, 3000, 200000}) {
        std::map<std::string, uint64_t> reference;
        std::string text = "{";
        for (size_t i = 0; i < n; ++i) {
            std::string key = stems[rng() % std::size(stems)];
            const size_t tail = rng() % 4;
            for (size_t k = 0; k < tail; ++k) key += "\0abxy"[rng() % 5];
            reference[key] = i;
            text += i ? ",\"" : "\"";
            for (const char c : key) text += c == 0 ? std::string("\\u0000") : std::string(1, c);
            text += "\":" + std::to_string(i);
        }
        text += "}";
        Document doc;
        const Value& root = parse_ok(doc, text);
        CHECK_EQ(root.size(), reference.size());
        size_t i = 0;
        for (const auto& [key, value] : reference) {
            if (i >= root.size()) break;
            CHECK(root.member(i).key == key);
            CHECK_EQ(root.member(i).value.as_uint(), value);
            const Value* found = root.find(key);
            CHECK(found == &root.member(i).value);
            ++i;
        }
        CHECK(root.find("c") == nullptr);
    }
}

TEST(json_string_escapes) {
    Document doc;
    const Value& root = parse_ok(
        doc, R"(["plain", "a\"b\\c\/d\be\ff\ng\rh\ti", "\u0041\u00e9\u20ac", "\uD83D\uDE00!", "x\u0000y", "\ud834\udd1e", "\u00C3\u00a9"])");
    CHECK(root.at(0).as_string() == "plain");
    CHECK(root.at(1).as_string() == "a\"b\\c/d\be\ff\ng\rh\ti");
    CHECK(root.at(2).as_string() == "A\xC3\xA9\xE2\x82\xAC");
    CHECK(root.at(3).as_string() == "\xF0\x9F\x98\x80!");
    CHECK(root.at(4).as_string() == std::string_view("x\0y", 3));
    CHECK(root.at(5).as_string() == "\xF0\x9D\x84\x9E");
    CHECK(root.at(6).as_string() == "\xC3\x83\xC2\xA9");
    // Raw non-ASCII text passes through unchanged.
    const Value& raw = parse_ok(doc, "\"\xC4\xA0hello \xE4\xB8\xAD\xF0\x9F\x98\x80\"");
    CHECK(raw.as_string() == "\xC4\xA0hello \xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST(json_number_classes_and_limits) {
    Document doc;
    const Value& root = parse_ok(doc, R"([0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808,
        -9223372036854775809, -0, 1.5, 1e308, -2.5E-3, 5e-324, 1e-400, 0e99999999999, 12345678901234567890123e-3,
        1E+2, 0.000001])");
    CHECK(root.at(0).kind() == Kind::uint && root.at(0).as_uint() == 0);
    CHECK(root.at(1).kind() == Kind::uint && root.at(1).as_uint() == UINT64_MAX);
    CHECK(root.at(2).kind() == Kind::real && root.at(2).as_real() == 18446744073709551616.0);
    CHECK(root.at(3).kind() == Kind::sint && root.at(3).as_sint() == -1);
    CHECK(root.at(4).kind() == Kind::sint && root.at(4).as_sint() == INT64_MIN);
    CHECK(root.at(5).kind() == Kind::real && root.at(5).as_real() == -9223372036854775809.0);
    CHECK(root.at(6).kind() == Kind::real && root.at(6).as_real() == 0.0 && std::signbit(root.at(6).as_real()));
    CHECK(root.at(7).kind() == Kind::real && root.at(7).as_real() == 1.5);
    CHECK(root.at(8).as_real() == 1e308);
    CHECK(root.at(9).as_real() == -2.5e-3);
    CHECK(root.at(10).as_real() == 5e-324);
    CHECK(root.at(11).as_real() == 0.0);
    CHECK(root.at(12).as_real() == 0.0);
    CHECK(root.at(13).as_real() == 12345678901234567890.123);
    CHECK(root.at(14).as_real() == 100.0);
    CHECK(root.at(15).as_real() == 0.000001);
    Document lit;
    const Value& words = parse_ok(lit, " [true, false, null, {}, []] \r\n\t");
    CHECK(words.at(0).is_true() && words.at(1).is_bool() && !words.at(1).is_true() && words.at(2).is_null());
    CHECK(words.at(3).is_object() && words.at(3).size() == 0 && words.at(4).is_array() && words.at(4).size() == 0);
}

TEST(json_nesting_limit) {
    Document doc;
    parse_ok(doc, nested(128));
    parse_ok(doc, "{\"a\":" + nested(127) + "}");
    const ParseError e = parse_error(nested(129));
    CHECK_EQ(e.description, std::string("recursion limit exceeded"));
    CHECK_EQ(e.column, 129u);
    const ParseError o = parse_error(std::string(128, '[') + "{}" + std::string(128, ']'));
    CHECK_EQ(o.description, std::string("recursion limit exceeded"));
    CHECK_EQ(o.column, 129u);
}

TEST(json_document_move_keeps_values) {
    Document a;
    parse_ok(a, R"({"k":["v\n"]})");
    const Value* inner = a.root().find("k");
    Document b(std::move(a));
    CHECK(&b.root().find("k")->at(0) == &inner->at(0));
    CHECK(b.root().find("k")->at(0).as_string() == "v\n");
    Document c;
    c = std::move(b);
    CHECK(c.root().find("k")->at(0).as_string() == "v\n");
}

TEST(json_shared_models_parse) {
    const std::string dir = harness::data_dir();
    if (dir.empty()) harness::skip("no VANTREL_TEST_CACHE");
    for (const char* name : {"llama3", "qwen3", "deepseek_v3", "llama2", "claude", "gpt35turbo"}) {
        std::ifstream in(dir + "/models/" + name + ".json", std::ios::binary);
        if (!in) harness::skip(std::string("missing model ") + name);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Document doc;
        const Value& root = parse_ok(doc, text);
        const Value* model = root.find("model");
        CHECK(model && model->find("vocab") && model->find("vocab")->size() > 1000);
    }
}

namespace {

// An element of a large list as it was written: a string, a uint, a pair
// of strings or an object of one string, with its JSON text.
struct Element {
    Kind kind;
    std::string text;
    std::string s, t;  // the strings (the pair's second, the object's key)
    uint64_t u = 0;
};

// Strings that hold what a cut may land on: commas before quotes and
// brackets, escaped quotes and backslashes, non-ASCII.
std::string tricky_string(std::mt19937& rng, std::string& json) {
    static const char* const plain[] = {"a", "\u0120t", " ", "\u00e9", "in"};
    static const char* const tricky[] = {", \"", ", [", "\\", "\"", "],", "x,"};
    std::string s;
    json = "\"";
    const size_t n = 1 + rng() % 4;
    for (size_t k = 0; k < n; ++k) {
        const std::string p = rng() % 16 ? plain[rng() % std::size(plain)] : tricky[rng() % std::size(tricky)];
        s += p;
        for (const char c : p) json += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    }
    json += "\"";
    return s;
}

Element random_element(std::mt19937& rng, char first) {
    Element e;
    std::string a, b;
    const unsigned pick = first == '"' ? (rng() % 8 == 0 ? 1 + rng() % 3 : 0) : first == '[' ? (rng() % 8 == 0 ? 0 : 2) : rng() % 4;
    if (pick == 0) {
        e.kind = Kind::string;
        e.s = tricky_string(rng, e.text);
    } else if (pick == 1) {
        e.kind = Kind::uint;
        e.u = rng();
        e.text = std::to_string(e.u);
    } else if (pick == 2) {
        e.kind = Kind::array;
        e.s = tricky_string(rng, a);
        e.t = tricky_string(rng, b);
        e.text = "[" + a + ", " + b + "]";
    } else {
        e.kind = Kind::object;
        e.t = tricky_string(rng, a);
        e.s = tricky_string(rng, b);
        e.text = "{" + a + ": " + b + "}";
    }
    return e;
}

bool same(const Value& v, const Element& e) {
    if (v.kind() != e.kind) return false;
    switch (e.kind) {
    case Kind::string: return v.as_string() == e.s;
    case Kind::uint: return v.as_uint() == e.u;
    case Kind::array: return v.size() == 2 && v.at(0).as_string() == e.s && v.at(1).as_string() == e.t;
    default: return v.size() == 1 && v.member(0).key == e.t && v.member(0).value.as_string() == e.s;
    }
}

// {"head": [...small...], "list": [elements], "tail": 1} with the list's
// elements separated by `separator`; the offset of each element's text.
std::string list_document(const std::vector<Element>& elements, std::string_view separator,
                          std::vector<size_t>& offsets) {
    std::string text = "{\"head\": [\"x\", [1, 2], {\"k\": \"v\"}],\n  \"list\": [" + std::string(separator.substr(1));
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i) text += separator;
        offsets.push_back(text.size());
        text += elements[i].text;
    }
    return text + "\n  ],\n  \"tail\": 1\n}\n";
}

// Line and column of the error at `offset` (see json.cpp).
std::pair<size_t, size_t> position_of(const std::string& text, size_t offset) {
    const size_t i = std::min(offset + 1, text.size());
    const size_t last_lf = text.rfind('\n', i - 1);
    const size_t line_start = last_lf == std::string::npos ? 0 : last_lf + 1;
    return {1 + size_t(std::count(text.begin(), text.begin() + ptrdiff_t(line_start), '\n')), i - line_start};
}

}  // namespace

// Lists of megabytes are read in parts on the pool: every element comes
// back as written whatever a cut lands on, in the compact and the indented
// layout, for lists of strings, of pairs and of mixed values.
TEST(json_large_lists_read_whole) {
    std::mt19937 rng(7);
    for (const char first : {'"', '[', 'x'})
        for (const std::string_view separator : {",", ",\n    "}) {
            std::vector<Element> elements;
            size_t bytes = 0;
            while (bytes < (size_t(3) << 20)) {
                elements.push_back(random_element(rng, first));
                bytes += elements.back().text.size() + separator.size();
            }
            // The first element's kind decides where parts may start.
            while (first != 'x' && elements[0].kind != (first == '"' ? Kind::string : Kind::array))
                elements[0] = random_element(rng, first);
            if (first == '[') {
                // A string long enough to hold the starts of two parts, of
                // text that reads as elements from either.
                Element& e = elements[elements.size() / 2];
                e.kind = Kind::string;
                e.s.clear();
                while (e.s.size() < (size_t(3) << 19)) e.s += ", [1, 2]";
                e.text = "\"" + e.s + "\"";
            }
            std::vector<size_t> offsets;
            const std::string text = list_document(elements, separator, offsets);
            Document doc;
            const Value& root = parse_ok(doc, text);
            const Value* list = root.find("list");
            CHECK(list && list->size() == elements.size());
            if (!list || list->size() != elements.size()) continue;
            size_t wrong = 0;
            for (size_t i = 0; i < elements.size(); ++i) wrong += !same(list->at(i), elements[i]);
            CHECK_EQ(wrong, size_t(0));
            CHECK(root.find("tail") && root.find("tail")->as_uint() == 1);
            Document moved = std::move(doc);
            CHECK(same(moved.root().find("list")->at(elements.size() - 1), elements.back()));
        }
}

// A fault anywhere in a large list or object is reported where a reading
// from the start meets it, also just before and after the places the parts
// start.
TEST(json_large_container_errors_where_met) {
    std::mt19937 rng(11);
    std::vector<Element> elements;
    size_t bytes = 0;
    while (bytes < (size_t(2) << 20)) {
        elements.push_back(random_element(rng, '['));
        bytes += elements.back().text.size() + 6;
    }
    std::vector<size_t> offsets;
    const std::string text = list_document(elements, ",\n    ", offsets);
    const size_t n = elements.size();
    for (const size_t i : {size_t(0), size_t(1), n / 8 - 1, n / 8, n / 8 + 1, n / 2, n - 2, n - 1}) {
        // The same places in an object of those elements, keyed "k<i>".
        std::string object = "{";
        std::vector<size_t> keys;
        for (size_t k = 0; k < n; ++k) {
            object += k ? ",\n  " : "\n  ";
            keys.push_back(object.size());
            object += "\"k" + std::to_string(k) + "\": " + elements[k].text;
        }
        object += "\n}";
        const size_t key = keys[i], colon = object.find(':', key);
        const std::string no_colon = object.substr(0, colon) + " " + object.substr(colon + 1);
        const std::pair<std::string, std::pair<size_t, const char*>> object_faults[] = {
            {object.substr(0, key) + "x" + object.substr(key + 1), {key, "key must be a string"}},
            {no_colon, {no_colon.find_first_not_of(' ', colon), "expected `:`"}},
        };
        for (const auto& [faulty, where] : object_faults) {
            const ParseError e = parse_error(faulty);
            const auto [line, column] = position_of(faulty, where.first);
            if (e.description != where.second || e.line != line || e.column != column) {
                std::ostringstream os;
                os << "member " << i << ": got \"" << e.description << "\" at " << e.line << ":" << e.column
                   << ", want \"" << where.second << "\" at " << line << ":" << column;
                harness::fail(__FILE__, __LINE__, os.str());
            }
        }
        struct Fault {
            std::string text;
            size_t offset;
            const char* description;
        };
        const size_t at = offsets[i];
        const size_t after = at + elements[i].text.size();  // the comma after element i, or the space
        std::vector<Fault> faults = {
            {text.substr(0, at) + "+" + text.substr(at + 1), at, "expected value"},
            {text.substr(0, at) + "\"\x01" + text.substr(at + 1), at + 1,
             "control character (\\u0000-\\u001F) found while parsing a string"},
        };
        if (i + 1 < n)
            faults.push_back({text.substr(0, after) + " " + text.substr(after + 1), offsets[i + 1],
                              "expected `,` or `]`"});
        else
            faults.push_back({text.substr(0, after) + "," + text.substr(after), text.find(']', after) + 1,
                              "trailing comma"});
        for (const Fault& f : faults) {
            const ParseError e = parse_error(f.text);
            const auto [line, column] = position_of(f.text, f.offset);
            if (e.description != f.description || e.line != line || e.column != column) {
                std::ostringstream os;
                os << "element " << i << ": got \"" << e.description << "\" at " << e.line << ":" << e.column
                   << ", want \"" << f.description << "\" at " << line << ":" << column;
                harness::fail(__FILE__, __LINE__, os.str());
            }
        }
    }
}
