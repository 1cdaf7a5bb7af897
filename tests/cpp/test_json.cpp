// The JSON reader: error descriptions and positions, key order, duplicates,
// escapes, number classes, nesting limit, and the shared model files.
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
// in which a later value replaces an earlier one.
TEST(json_large_object_order_matches_reference) {
    std::mt19937 rng(7);
    const std::string stems[] = {"", "a", "ab", std::string("ab\0", 3), std::string(8, 'x'), std::string(9, 'x'),
                                 std::string(70, 'y'), "\xC4\xA0the", "\xE2\x96\x81"};
    for (const size_t n : {40, 3000}) {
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
