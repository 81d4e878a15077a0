/*
 * Holds the strict JSON reader, the table-driven record reader and the writers to fixed behaviour,
 * using short texts and the results or error texts they must give. Sample and Inner carry the
 * field tables that from_text, from_value and to_ordered work from, and nested() builds bracket
 * runs for the depth cases. The table tests share one convention: an empty error means the text
 * must read, otherwise reading must fail with that error. Other tests build values in memory,
 * measure heap use while unknown keys are skipped, or compare written text.
 */
#include "base/json/json.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/deep.hpp"
#include "tests/support/heap.hpp"

namespace {

struct Inner {
    std::string label;
    // The table is a function-local static, built on the first call, so the returned reference
    // stays valid for later readers.
    static const json::Record<Inner>& json_record() {
        static const json::Record<Inner> r{"Inner", {json::field("label", &Inner::label)}};
        return r;
    }
};

// The member defaults are part of the tests: a key missing from the text leaves them in place, so
// 1.5 and "x" must survive a read that does not name them.
struct Sample {
    double number = 1.5;
    std::string text = "x";
    std::int64_t stamp = 0;
    std::uint32_t version = 0;
    std::optional<std::string> extra;
    std::vector<Inner> items;
    std::map<std::string, double> durations;

    static const json::Record<Sample>& json_record() {
        using json::field;
        // Table order is also the order of the written keys. A text key need not match its member:
        // durations is read and written as "required", the one key whose absence is an error.
        static const json::Record<Sample> r{
            "Sample",
            {field("number", &Sample::number), field("text", &Sample::text),
             field("stamp", &Sample::stamp), field("version", &Sample::version),
             field("extra", &Sample::extra, json::Need::Optional, json::Omit::WhenEmpty),
             field("items", &Sample::items),
             field("required", &Sample::durations, json::Need::Required)}};
        return r;
    }
};

// Depth 2 gives "[[]]"; depth 0 gives an empty string, which is no JSON value.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonStrict, SyntaxFaultsHaveFixedTextsAndPositions) {
    struct Case {
        std::string text;
        std::string error; // empty: parses
    };
    // Columns count from 1 and point at the place that failed: in "{} x" the x is the fourth. At
    // the end of input they give the last column read, so "" reports column 0 and "{" column 1.
    // The default limit lets 127 nested arrays pass and refuses 128.
    const Case cases[] = {
        {"{}", ""},
        {" \t\r\n[1, -2.5e3, \"a\\u00e9\\ud83d\\ude00\", true, null] \n", ""},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n}", "trailing characters at line 2 column 1"},
        {"{/* c */}", "key must be a string at line 1 column 2"},
        {"// c\n{}", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[01]", "invalid number"},
        {"[1.]", "invalid number"},
        {"[-]", "invalid number"},
        {"1e400", "number out of range"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\\x\"", "invalid escape"},
        {"\"\xFF\"", "invalid unicode code point"},
        {"\"\\ud83d\"", "lone leading surrogate"},
        {"tru", "EOF while parsing a value"},
        {"nul!", "expected ident"},
        {nested(127), ""},
        {nested(128), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << c.text << ": " << (parsed ? "" : parsed.error());
        } else {
            ASSERT_FALSE(parsed) << c.text;
            // A fragment is enough, so entries such as "invalid number" leave the position open.
            EXPECT_NE(parsed.error().find(c.error), std::string::npos)
                << c.text << " gave " << parsed.error();
        }
    }
}

TEST(JsonStrict, UnderflowReadsAsZeroAndBigIntegersAsFloat) {
    // 1e-400 is too small for a double and becomes 0, whereas 1e400 in the table above is refused.
    // The second number has 30 digits, more than 64 bits can hold, so it becomes a float instead
    // of failing.
    auto v = json::parse("[1e-400, 123456789012345678901234567890]");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0].get<double>(), 0.0);
    EXPECT_TRUE((*v)[1].is_number_float());
}

TEST(JsonRecord, ReadsByTable) {
    struct Case {
        std::string text;
        std::string error; // empty: reads
    };
    // The number cases sit on the edges: 9223372036854775808 is one past the largest i64 and
    // 4294967296 one past the largest u32, while 1e3 is refused for i64 because of how it is
    // written, though its value is whole. A missing field is reported at the closing brace, column
    // 12 of {"text":"a"}. Unknown keys are skipped but their syntax still counts, so [1,] fails
    // there too.
    const Case cases[] = {
        {R"({"required":{}})", ""},
        {R"({"required":{},"unknown":{"deep":[1,{"x":null}]}})", ""},
        {R"({"required":{},"text":"a","text":"b"})", "duplicate field `text` at line 1 column"},
        {R"({"text":"a"})", "missing field `required` at line 1 column 12"},
        {R"({"required":{},"number":"80"})", "invalid type: string \"80\", expected f64"},
        {R"({"required":{},"number":null})", "invalid type: null, expected f64"},
        {R"({"required":{},"text":1})", "invalid type: integer `1`, expected a string"},
        {R"({"required":{},"stamp":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"required":{},"stamp":1e3})", "expected i64"},
        {R"({"required":{},"stamp":9223372036854775808})", "invalid value"},
        {R"({"required":{},"version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"required":{},"version":4294967296})", "expected u32"},
        {R"({"required":{},"items":[{"label":1}]})", "expected a string"},
        {R"({"required":{},"items":{}})", "invalid type: map, expected a sequence"},
        {R"([])", "invalid type: sequence, expected struct Sample"},
        {R"({"required":{},"unknown":[1,]})", "trailing comma"},
    };
    for (const auto& c : cases) {
        auto read = json::from_text<Sample>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << (read ? "" : read.error());
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().find(c.error), std::string::npos)
                << c.text << " gave " << read.error();
        }
    }
}

TEST(JsonRecord, DefaultsStayAndMapsKeepTheLastDuplicate) {
    // A repeated key inside a map is accepted and the later value wins, so "a" ends as 3; a
    // repeated record field is an error instead. A null for the optional field reads as empty.
    auto read = json::from_text<Sample>(R"({"required":{"a":1,"b":2,"a":3},"extra":null})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->number, 1.5);
    EXPECT_EQ(read->text, "x");
    EXPECT_FALSE(read->extra);
    EXPECT_EQ(read->durations.at("a"), 3);
    // The empty extra is left out, the empty items list is not, and doubles keep a fraction, so 3
    // is written as 3.0.
    EXPECT_EQ(
        json::compact(json::to_ordered(*read)),
        R"({"number":1.5,"text":"x","stamp":0,"version":0,"items":[],"required":{"a":3.0,"b":2.0}})");
}

TEST(JsonRecord, ValuesReadWithoutPositionsAndWithTheDepthLimit) {
    // There is no text behind a value, hence no line or column, and the whole message can be
    // compared.
    auto bad =
        json::from_value<Sample>(json::Json{{"required", json::Json::object()}, {"text", 5}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string");

    json::Json deep = json::Json::array();
    // Each turn wraps the value once more, giving 201 nested arrays, well past the limit.
    for (int i = 0; i < 200; ++i)
        deep = json::Json::array({deep});
    EXPECT_FALSE(json::check_depth(deep));
    auto free = json::from_value<json::Json>(deep);
    ASSERT_FALSE(free);
    EXPECT_EQ(free.error(), "recursion limit exceeded");
    // The check on a built value must agree with the parser on the last depth that passes.
    EXPECT_TRUE(json::check_depth(json::parse(nested(127)).value()));
}

TEST(JsonStrict, InputNestedTwoHundredThousandDeepIsRefused) {
    struct Case {
        std::string_view open, close;
    };
    // For Sample both shapes also have a wrong type near the top, a list for the record or an
    // object for items. The depth error must still be the one reported.
    for (auto c : {Case{"[", "]"}, Case{"{\"items\":", "}"}}) {
        const std::string text = testdeep::nested(c.open, "1", c.close);
        auto parsed = json::parse(text);
        ASSERT_FALSE(parsed) << c.open;
        EXPECT_NE(parsed.error().find("recursion limit exceeded"), std::string::npos);
        auto record = json::from_text<Sample>(text);
        ASSERT_FALSE(record) << c.open;
        EXPECT_NE(record.error().find("recursion limit exceeded"), std::string::npos);
        // A value that another reader built whole is checked and dropped without recursion.
        auto built = json::Json::parse(text);
        EXPECT_FALSE(json::check_depth(built));
        auto free = json::from_value<json::Json>(built);
        ASSERT_FALSE(free);
        EXPECT_EQ(free.error(), "recursion limit exceeded");
    }
}

// A value budget counts every scalar, key, array and object, skipped ones included, and a
// reader past it fails with the position; the depth limit can be set for one text.
TEST(JsonStrict, LimitsOfOneText) {
    struct Case {
        std::string text;
        json::Limits limits;
        std::string error; // empty: read
    };
    // "[{},{}]" counts the list and two objects, 3 in all, and a further object at column 8 is the
    // fourth. In an object the key counts as well: the braces, "a" and "b" make 3, so the key "c"
    // at column 10 fails. A depth limit of 129 lets 128 levels pass.
    const std::vector<Case> cases = {
        {"[{},{}]", {.values = 3}, ""},
        {"[{},{},{}]", {.values = 3}, "more than 3 values at line 1 column 8"},
        {R"({"a":"b"})", {.values = 3}, ""},
        {R"({"a":"b","c":1})", {.values = 3}, "more than 3 values at line 1 column 10"},
        {"[true,null,-1.5]", {.values = 3}, "more than 3 values at line 1 column 12"},
        {nested(128), {.depth = 129}, ""},
        {nested(129), {.depth = 129}, "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.text, c.limits);
        // The same text under a key a record skips, with room for the record's own values.
        json::Limits wider{c.limits.depth + 1, c.limits.values};
        // The record spends 4 values of its own: its object, the key "required", the empty map and
        // the key "unknown". An unlimited budget must stay as it is, since adding 4 to the maximum
        // would wrap round to 3.
        if (wider.values < std::numeric_limits<std::size_t>::max())
            wider.values += 4;
        auto record =
            json::from_text<Sample>(R"({"required":{},"unknown":)" + c.text + "}", {}, wider);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_TRUE(record) << c.text << ": " << record.error();
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.error);
            ASSERT_FALSE(record) << c.text;
            // The first 9 characters, "more than" or "recursion", name the kind of failure. The
            // rest differs because the budget is wider and the position is shifted by the text in
            // front.
            EXPECT_EQ(record.error().substr(0, 9), c.error.substr(0, 9)) << record.error();
        }
    }
}

// Keys a record does not know are read past without building their values: a few megabytes
// of empty arrays there cost no memory of their own.
TEST(JsonRecord, SkippedValuesBuildNothing) {
    std::string junk = "[[]";
    // At 3 bytes a piece this makes about 1.4 million empty arrays in 4 MiB.
    while (junk.size() < (4u << 20))
        junk += ",[]";
    junk += "]";
    const std::string text = R"({"unknown":)" + junk + R"(,"required":{},"text":"kept"})";
    // Started only after the input text is complete, so building that text stays out of the
    // measurement.
    testheap::Peak heap;
    auto record = json::from_text<Sample>(text);
    const std::uint64_t peak = heap.stop();
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->text, "kept");
    // Even 4 bytes kept for each skipped array would come to more than 5 MiB and break this bound.
    EXPECT_LE(peak, 4u << 20) << testheap::mib(peak);
}

TEST(JsonWrite, PrettyFormMatchesTheDocumentTextForm) {
    json::Ordered doc = json::Ordered::object();
    doc["a"] = 5.0;
    doc["b"] = json::Ordered::array();
    doc["c"] = json::Ordered::object();
    doc["d"] = "q\"/\x01é";
    doc["e"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json::pretty(doc), "{\n  \"a\": 5.0,\n  \"b\": [],\n  \"c\": {},\n  \"d\": "
                                 "\"q\\\"/\\u0001é\",\n  \"e\": null\n}");
    // A byte that is not UTF-8 is written as U+FFFD rather than making the writer fail.
    EXPECT_EQ(json::compact(json::Json("\xFF")), "\"\xEF\xBF\xBD\"");
}

} // namespace
