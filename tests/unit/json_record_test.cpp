// The strict record reader and the compact writer, through small local records.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wovo/base/json/record.h"

namespace {

// Shaped like the download commands' arguments (the real records live with the commands).
struct TestFileParams {
    // The array form of this record maps elements to fields by position in the Record's field
    // order, so the first element is url and the second is filename.
    std::string url;
    std::string filename;
};
struct TestBinaryParams {
    std::string filename;
    // Each element must be a JSON integer from 0 to 255; a float is refused even when it is whole,
    // such as 1.0 or 1e2.
    std::vector<std::uint8_t> binary;
};

// Decodes from an object or a two-element array. The defaulted operator== lets EXPECT_EQ compare
// whole vectors of points.
struct Point {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// Gathers one field of each supported kind, so a single record exercises the reader and writer
// together. Fields not marked with_default must be present, except the std::optional one.
struct Everything {
    std::string text;
    bool flag = false;
    double number = 0;
    std::uint8_t byte = 0;
    std::vector<Point> points;
    std::optional<std::string> maybe;
    int defaulted = 42;  // (a signed integer, with a default)
    // A map of raw JSON trees. A repeated key inside it is refused, even though the values are
    // otherwise kept unread.
    std::map<std::string, nlohmann::json> settings;
    // Holds any JSON value as a tree; when it is absent it keeps its default null.
    nlohmann::json raw;
    std::vector<std::vector<std::uint8_t>> nested;
};

// Strict1, Strict2 and Strict3 differ only in their field count. This yields the three wordings of
// the unknown-field message: a single name, "a or b", and "one of" a list.
struct Strict1 {
    std::string a;
};
struct Strict2 {
    std::string a;
    std::string b;
};
struct Strict3 {
    std::string a;
    std::string b;
    std::string c;
};

}  // namespace

namespace wovo::json {

// The name is the one quoted in "expected struct ..." messages. The field tuple's order fixes both
// the array form's element order and the writer's key order.
template <>
struct Record<TestFileParams> {
    // The messages use this name, not the C++ type name, which is why the detail texts below say
    // DownloadFileParams.
    static constexpr std::string_view name = "DownloadFileParams";
    static constexpr auto fields = std::make_tuple(field("url", &TestFileParams::url),
                                                   field("filename", &TestFileParams::filename));
};
template <>
struct Record<TestBinaryParams> {
    static constexpr std::string_view name = "BinaryDownloadParams";
    static constexpr auto fields = std::make_tuple(field("filename", &TestBinaryParams::filename),
                                                   field("binary", &TestBinaryParams::binary));
};
template <>
struct Record<Point> {
    static constexpr std::string_view name = "Point";
    static constexpr auto fields = std::make_tuple(field("x", &Point::x), field("y", &Point::y));
};
template <>
struct Record<Everything> {
    static constexpr std::string_view name = "Everything";
    // Fields marked with_default may be missing and keep their member initializers (42, an empty
    // map, a null tree, an empty vector).
    static constexpr auto fields =
        std::make_tuple(field("text", &Everything::text), field("flag", &Everything::flag),
                        field("number", &Everything::number), field("byte", &Everything::byte),
                        field("points", &Everything::points), field("maybe", &Everything::maybe),
                        field("defaulted", &Everything::defaulted, with_default),
                        field("settings", &Everything::settings, with_default),
                        field("raw", &Everything::raw, with_default),
                        field("nested", &Everything::nested, with_default));
};
template <>
struct Record<Strict1> {
    static constexpr std::string_view name = "Strict1";
    // With this flag set, an unknown key fails with a message listing the expected names. Records
    // without it skip unknown members unread.
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields = std::make_tuple(field("a", &Strict1::a));
};
template <>
struct Record<Strict2> {
    static constexpr std::string_view name = "Strict2";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("a", &Strict2::a), field("b", &Strict2::b));
};
template <>
struct Record<Strict3> {
    static constexpr std::string_view name = "Strict3";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("a", &Strict3::a), field("b", &Strict3::b), field("c", &Strict3::c));
};

}  // namespace wovo::json

namespace {

using wovo::json::read;
using wovo::json::read_member;
using wovo::json::write_compact;

// Folds the three outcomes into one string, so a table can compare against the error message or
// the "<no error>" sentinel.
template <class T>
std::string error_of(std::string_view text) {
    auto r = read<T>(text);
    return r ? std::string("<no error>") : r.error().message;
}

// read_member reports three outcomes: a failed decode (error), a member that is missing (an empty
// optional), or a decoded value. Each maps to a distinct string here.
template <class T>
std::string member_error_of(std::string_view text) {
    auto r = read_member<T>(text, "params");
    if (!r) return r.error().message;
    return *r ? "<no error>" : "<absent>";
}

// ---- the detail texts of a failed decoding of `params` ---------------------------

struct DetailCase {
    const char* args;
    const char* detail;
};

// Only a top-level "params" counts: one nested under another key is absent. The array form checks
// the element count both ways, with different wordings for too few and too many. The enclosing
// text must itself be an object.
TEST(JsonRecordParams, BinaryDownloadParamsDetailTexts) {
    const DetailCase cases[] = {
        {R"({})", "<absent>"},
        {R"({"other": {"params": 1}})", "<absent>"},
        {R"({"params": {}})", "missing field `filename`"},
        {R"({"params": {"filename": "a"}})", "missing field `binary`"},
        {R"({"params": {"binary": []}})", "missing field `filename`"},
        {R"({"params": {"filename": "a", "filename": "a", "binary": []}})",
         "duplicate field `filename`"},
        {R"({"params": 5})", "invalid type: integer `5`, expected struct BinaryDownloadParams"},
        {R"({"params": -5})", "invalid type: integer `-5`, expected struct BinaryDownloadParams"},
        {R"({"params": 2.5})",
         "invalid type: floating point `2.5`, expected struct BinaryDownloadParams"},
        {R"({"params": "abc"})",
         "invalid type: string \"abc\", expected struct BinaryDownloadParams"},
        {R"({"params": true})",
         "invalid type: boolean `true`, expected struct BinaryDownloadParams"},
        {R"({"params": null})", "invalid type: null, expected struct BinaryDownloadParams"},
        {R"({"params": []})",
         "invalid length 0, expected struct BinaryDownloadParams with 2 elements"},
        {R"({"params": ["a"]})",
         "invalid length 1, expected struct BinaryDownloadParams with 2 elements"},
        {R"({"params": ["a", [1], 3]})", "invalid length 3, expected fewer elements in array"},
        {R"({"params": ["a", [1], [[3]], {"x": [4]}, 5]})",
         "invalid length 5, expected fewer elements in array"},
        {R"({"params": {"filename": "a", "binary": [256]}})",
         "invalid value: integer `256`, expected u8"},
        {R"({"params": {"filename": "a", "binary": [-1]}})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"params": {"filename": "a", "binary": [1.5]}})",
         "invalid type: floating point `1.5`, expected u8"},
        {R"({"params": {"filename": "a", "binary": [1.0]}})",
         "invalid type: floating point `1.0`, expected u8"},
        {R"({"params": {"filename": "a", "binary": [1e2]}})",
         "invalid type: floating point `100.0`, expected u8"},
        {R"({"params": {"filename": "a", "binary": ["1"]}})",
         "invalid type: string \"1\", expected u8"},
        {R"({"params": {"filename": "a", "binary": [null]}})", "invalid type: null, expected u8"},
        {R"({"params": {"filename": "a", "binary": [[1]]}})",
         "invalid type: sequence, expected u8"},
        {R"({"params": {"filename": "a", "binary": "abc"}})",
         "invalid type: string \"abc\", expected a sequence"},
        {R"({"params": {"filename": "a", "binary": {}}})",
         "invalid type: map, expected a sequence"},
        {R"({"params": {"filename": 5, "binary": []}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"params": {"filename": ["a"], "binary": []}})",
         "invalid type: sequence, expected a string"},
        {R"({"params": {"filename": "a", "binary": [0, 255]}})", "<no error>"},
        {R"({"params": ["a", [0, 255]]})", "<no error>"},
        {R"({"params": {"binary": [], "x": {"y": [1, {"z": null}]}, "filename": "a"}, "z": 1})",
         "<no error>"},
        {R"({"params": {"filename": "a", "binary": []}, "params": {"filename": "a", "binary": []}})",
         "duplicate field `params`"},
        {R"([])", "invalid type: sequence, expected a map"},
        {R"(5)", "invalid type: integer `5`, expected a map"},
        {R"({"params": {"filename": "a", "binary": []}} x)", "trailing characters"},
        {R"({"params": {"filename": "a", "binary": []})", "EOF while parsing an object"},
    };
    // Streaming c.args into the assertion shows which input failed when a row mismatches.
    for (const auto& c : cases) {
        EXPECT_EQ(member_error_of<TestBinaryParams>(c.args), c.detail) << c.args;
    }
}

// Key matching is case-sensitive, so "URL" leaves url missing instead of matching it.
TEST(JsonRecordParams, DownloadFileParamsDetailTexts) {
    const DetailCase cases[] = {
        {R"({"params": {}})", "missing field `url`"},
        {R"({"params": {"filename": "a"}})", "missing field `url`"},
        {R"({"params": {"url": "u"}})", "missing field `filename`"},
        {R"({"params": {"url": "u", "url": "u", "filename": "a"}})", "duplicate field `url`"},
        {R"({"params": ["u"]})",
         "invalid length 1, expected struct DownloadFileParams with 2 elements"},
        {R"({"params": ["u", "a", "b"]})", "invalid length 3, expected fewer elements in array"},
        {R"({"params": 5})", "invalid type: integer `5`, expected struct DownloadFileParams"},
        {R"({"params": {"URL": "u", "filename": "a"}})", "missing field `url`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(member_error_of<TestFileParams>(c.args), c.detail) << c.args;
    }
}

// The object form skips the unknown members "__bridgeKey" and "extra". The array form assigns by
// position. Both must yield identical fields.
TEST(JsonRecordParams, BothShapesDecodeTheSameRecord) {
    auto obj = read_member<TestFileParams>(
        R"({"__bridgeKey": "k", "params": {"filename": "f.txt", "extra": [1], "url": "https://h/f"}})",
        "params");
    auto arr = read_member<TestFileParams>(R"({"params": ["https://h/f", "f.txt"]})", "params");
    ASSERT_TRUE(obj && *obj);
    ASSERT_TRUE(arr && *arr);
    EXPECT_EQ((*obj)->url, "https://h/f");
    EXPECT_EQ((*obj)->filename, "f.txt");
    EXPECT_EQ((*arr)->url, "https://h/f");
    EXPECT_EQ((*arr)->filename, "f.txt");
}

// The sibling members before and after params include the 200,000-element array and a value nested
// 5000 deep. All of them must be skipped without failing while params itself is fully decoded.
TEST(JsonRecordParams, LargeBinaryIsDecodedAndHugeOtherMembersSkipped) {
    constexpr std::size_t n = 200'000;
    std::string big = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) big += ',';
        // Taking the remainder by 256 keeps every element within u8; for example, i = 300 writes
        // 44.
        big += std::to_string(i % 256);
    }
    big += ']';
    // A huge nested value before and after the member; also a deep one.
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    // The same big array appears three times: before params, inside params, and after it.
    std::string text = R"({"before": {"a": )" + big + R"(, "b": )" + deep +
                       R"(}, "params": {"filename": "x.bin", "binary": )" + big +
                       R"(}, "after": )" + big + "}";
    auto r = read_member<TestBinaryParams>(text, "params");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(*r);
    const auto& bytes = (*r)->binary;
    ASSERT_EQ(bytes.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        // FAIL stops at the first wrong byte and reports its index, rather than raising one
        // expectation per element.
        if (bytes[i] != i % 256) FAIL() << "byte " << i;
    }
}

// A bad value inside a present member is an error; it is not treated as absence.
TEST(JsonRecordParams, ErrorInsideValueIsNotAbsence) {
    auto r = read_member<TestFileParams>(R"({"params": {"url": 1}})", "params");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a string");
    // A misspelled key counts as absence, not an error: the result converts to true and holds an
    // empty optional, so callers can tell "no params" apart from "bad params".
    auto absent = read_member<TestFileParams>(R"({"paramz": {"url": 1}})", "params");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

// ---- general rules --------------------------------------------------------------------------

TEST(JsonRecord, ReadsEveryKindOfField) {
    auto r = read<Everything>(R"({
        "text": "h\u00e9\"\\", "flag": true, "number": -1.25e2, "byte": 255,
        "points": [{"x": 1, "y": 65535}, [3, 4]],
        "maybe": "yes", "defaulted": -7,
        "settings": {"oauth": {"ports": [1, 2]}, "s": "x"},
        "raw": [null, true, 1, -1, 1.5, "s", {"k": []}],
        "nested": [[1, 2], [], [3]],
        "unknown": {"deep": [[[{"x": [1, 2, {"y": null}]}]]]}
    })");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, "h\xc3\xa9\"\\");
    EXPECT_TRUE(r->flag);
    // -1.25e2 evaluates to -125, which is exactly representable, so plain equality is sound.
    EXPECT_EQ(r->number, -125.0);
    EXPECT_EQ(r->byte, 255);
    EXPECT_EQ(r->points, (std::vector<Point>{{1, 65535}, {3, 4}}));
    EXPECT_EQ(r->maybe, "yes");
    EXPECT_EQ(r->defaulted, -7);
    EXPECT_EQ(r->settings.size(), 2u);
    EXPECT_EQ(r->settings["oauth"], nlohmann::json::parse(R"({"ports": [1, 2]})"));
    EXPECT_EQ(r->raw, nlohmann::json::parse(R"([null, true, 1, -1, 1.5, "s", {"k": []}])"));
    EXPECT_EQ(r->nested, (std::vector<std::vector<std::uint8_t>>{{1, 2}, {}, {3}}));
}

struct ErrorCase {
    const char* text;
    const char* message;
};

TEST(JsonRecord, FieldRules) {
    // base supplies the required scalar fields. doc also adds an empty points array, because
    // points is required too.
    const std::string base = R"("text": "", "flag": false, "number": 0, "byte": 0)";
    auto doc = [&](const std::string& extra) {
        // A plain substring test decides whether the extra text already supplies points, which
        // avoids a duplicate key.
        const bool has_points = extra.find("\"points\"") != std::string::npos;
        return "{" + base + (has_points ? "" : R"(, "points": [])") + extra + "}";
    };
    // absent std::optional and defaulted fields are fine and keep their initial values
    auto ok = read<Everything>(doc(""));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->maybe, std::nullopt);
    EXPECT_EQ(ok->defaulted, 42);
    EXPECT_TRUE(ok->settings.empty());
    EXPECT_TRUE(ok->raw.is_null());
    // null is a value for std::optional only
    auto null_maybe = read<Everything>(doc(R"(, "maybe": null)"));
    ASSERT_TRUE(null_maybe);
    EXPECT_EQ(null_maybe->maybe, std::nullopt);

    // defaulted is an i32, so 2147483648 (one above its maximum) and -2147483649 (one below its
    // minimum) are refused. null is refused here despite the default, because only std::optional
    // takes null.
    const std::pair<std::string, std::string> cases[] = {
        {doc(R"(, "defaulted": null)"), "invalid type: null, expected i32"},
        {doc(R"(, "defaulted": 2147483648)"), "invalid value: integer `2147483648`, expected i32"},
        {doc(R"(, "defaulted": -2147483649)"),
         "invalid value: integer `-2147483649`, expected i32"},
        {doc(R"(, "maybe": 5)"), "invalid type: integer `5`, expected a string"},
        {doc(R"(, "settings": [])"), "invalid type: sequence, expected a map"},
        {doc(R"(, "settings": {"a": 1, "a": 1})"), "duplicate field `a`"},
        {doc(R"(, "raw": {"a": 1, "a": 1})"), "duplicate field `a`"},
        {doc(R"(, "nested": [[1], [300]])"), "invalid value: integer `300`, expected u8"},
        {doc(R"(, "points": [{"x": 65536, "y": 0}])"),
         "invalid value: integer `65536`, expected u16"},
        {doc(R"(, "points": [{"x": 1}])"), "missing field `y`"},
        {doc(R"(, "points": [[1]])"), "invalid length 1, expected struct Point with 2 elements"},
        {doc(R"(, "points": [5])"), "invalid type: integer `5`, expected struct Point"},
        {R"({"text": null})", "invalid type: null, expected a string"},
        {R"({"text": "", "flag": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"text": "", "flag": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"text": "", "flag": true, "number": "1"})",
         "invalid type: string \"1\", expected f64"},
        {R"({"text": "", "flag": true, "number": {}})", "invalid type: map, expected f64"},
        {R"({"text": "a\"\\\n\u0001"})", "missing field `flag`"},
        {R"({"text": 1, "text": 2})", "invalid type: integer `1`, expected a string"},
        {R"({"text": "", "text": ""})", "duplicate field `text`"},
        {R"({"Text": ""})", "missing field `text`"},
        {R"({"t\u0065xt": "", "text": ""})", "duplicate field `text`"},
        {R"("x")", "invalid type: string \"x\", expected struct Everything"},
        {R"("a\"b\\c\nd")", "invalid type: string \"a\\\"b\\\\c\\nd\", expected struct Everything"},
        {R"(1e400)", "number out of range"},
        {R"(-1e400)", "number out of range"},
        {R"(18446744073709551615)",
         "invalid type: integer `18446744073709551615`, expected struct Everything"},
        {R"(-9223372036854775808)",
         "invalid type: integer `-9223372036854775808`, expected struct Everything"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of<Everything>(text), message) << text;
    }
}

// With one expected name the message names it, with two it joins them with "or", and with three or
// more it says "one of" and lists them.
TEST(JsonRecord, UnknownFieldsDeniedNamingTheExpectedOnes) {
    EXPECT_EQ(error_of<Strict1>(R"({"a": "", "foo": 1})"), "unknown field `foo`, expected `a`");
    EXPECT_EQ(error_of<Strict2>(R"({"foo": 1})"), "unknown field `foo`, expected `a` or `b`");
    EXPECT_EQ(error_of<Strict3>(R"({"a": "", "b": "", "c": "", "A": 1})"),
              "unknown field `A`, expected one of `a`, `b`, `c`");
    // Field order in the text does not matter; only the set of keys does.
    EXPECT_TRUE(read<Strict3>(R"({"c": "3", "a": "1", "b": "2"})"));
    // skipped when allowed: TestFileParams does not deny
    EXPECT_TRUE(read<TestFileParams>(R"({"foo": {"url": 1}, "url": "u", "filename": "f"})"));
}

// Reading into nlohmann::json exercises plain syntax errors. The message must be a short
// description, without nlohmann's "json.exception" prefix.
TEST(JsonRecord, SyntaxErrorsAreShortDescriptions) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"{", "EOF while parsing an object"},
        {R"({"url")", "EOF while parsing an object"},
        {R"({"url": "u)", "EOF while parsing a string"},
        {R"([1, 2)", "EOF while parsing a list"},
        {R"({"url": tru})", "invalid literal"},
        {R"({"x": 01})", "unexpected number literal; expected '}'"},
        {R"({"url": "u",})", "unexpected '}'; expected string literal"},
        {"{\"url\": \"a\nb\"}",
         "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
        {R"({} {})", "trailing characters"},
        {R"({}})", "trailing characters"},
    };
    for (const auto& c : cases) {
        const std::string message = error_of<nlohmann::json>(c.text);
        EXPECT_EQ(message, c.message) << c.text;
        EXPECT_EQ(message.find("json.exception"), std::string::npos);
    }
    // through a record as well: the record's own checks come first, at the closing brace
    EXPECT_EQ(error_of<TestFileParams>(R"({"url": "u", "filename": "f"} x)"),
              "trailing characters");
    // Here the record's missing-field check fires at its closing brace, before the trailing text
    // is reached.
    EXPECT_EQ(error_of<TestFileParams>(R"({"url": "u"} x)"), "missing field `filename`");
}

struct PositionCase {
    const char* text;
    std::size_t line;
    std::size_t column;
    const char* message;
};

// Lines and columns count from 1, with column 0 before a line's first character. Examples: ""
// gives 1:0, and "{\n" gives 2:0.
TEST(JsonRecord, ErrorsCarryLineAndColumnOfLastCharacterConsumed) {
    const PositionCase cases[] = {
        // a number: the lexer reads one character past it; the error points at its last digit
        {R"({"url": 5})", 1, 9, "invalid type: integer `5`, expected a string"},
        {R"({"url": 12345 })", 1, 13, "invalid type: integer `12345`, expected a string"},
        {"{\n\"url\": true}", 2, 11, "invalid type: boolean `true`, expected a string"},
        {R"({"url":"a","url":"b"})", 1, 16, "duplicate field `url`"},
        {"{\n  \"url\": \"a\"\n}", 3, 1, "missing field `filename`"},
        {R"({"url":"a","filename":"b"} x)", 1, 28, "trailing characters"},
        {"", 1, 0, "EOF while parsing a value"},
        {"{\n", 2, 0, "EOF while parsing an object"},
        {R"(["a"])", 1, 5, "invalid length 1, expected struct DownloadFileParams with 2 elements"},
    };
    for (const auto& c : cases) {
        auto r = read<TestFileParams>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_EQ(r.error().line, c.line) << c.text;
        EXPECT_EQ(r.error().column, c.column) << c.text;
    }
    // a number that ends the text: nothing was read past it
    auto r = read<std::uint8_t>("256");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid value: integer `256`, expected u8 at line 1 column 3");
    // In "[1e400]" the last digit of the exponent is the 6th character.
    auto huge = read<std::vector<double>>("[1e400]");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().to_string(), "number out of range at line 1 column 6");
    auto spaced = read<std::uint8_t>(" 256\n");
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().to_string(),
              "invalid value: integer `256`, expected u8 at line 1 column 4");
}

// Top-level values need not be records. A std::optional reads null as nullopt, while a plain
// string refuses null.
TEST(JsonRecord, TopLevelValuesOfEveryKind) {
    EXPECT_EQ(*read<std::string>(R"( "x" )"), "x");
    EXPECT_EQ(*read<double>("1280"), 1280.0);
    EXPECT_EQ(*read<std::vector<std::uint8_t>>("[1,2]"), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(*read<std::optional<bool>>("null"), std::nullopt);
    EXPECT_EQ(*read<nlohmann::json>(R"({"a":[1]})"), nlohmann::json::parse(R"({"a":[1]})"));
    EXPECT_FALSE(read<std::string>("null"));
}

// ---- writer ---------------------------------------------------------------------------------

TEST(JsonWrite, CompactKeysInDeclarationOrder) {
    Everything e;
    // The test text mixes a quote, a backslash, a newline and control bytes with DEL, é and U+2028
    // (E2 80 A8) in raw UTF-8.
    e.text = "q\"b\\n\n\x01\x1f\x7f\xc3\xa9\xe2\x80\xa8";
    e.flag = true;
    e.number = 1280;
    e.byte = 7;
    e.points = {{1, 2}};
    e.defaulted = -3;
    // b is inserted before a, yet std::map orders the keys, so the output lists a first.
    e.settings["b"] = 1;
    e.settings["a"] = nlohmann::json::parse(R"({"x":[true,null]})");
    e.raw = "r";
    e.nested = {{1}, {}};
    // Keys follow the Record's declaration order. The absent optional is written as null, and the
    // whole number 1280 is written as 1280.0.
    const std::string out = write_compact(e);
    EXPECT_EQ(out,
              "{\"text\":\"q\\\"b\\\\n\\n\\u0001\\u001f\x7f\xc3\xa9\xe2\x80\xa8\",\"flag\":true,"
              "\"number\":1280.0,\"byte\":7,\"points\":[{\"x\":1,\"y\":2}],\"maybe\":null,"
              "\"defaulted\":-3,\"settings\":{\"a\":{\"x\":[true,null]},\"b\":1},\"raw\":\"r\","
              "\"nested\":[[1],[]]}");
    // and it reads back to the same record
    auto back = read<Everything>(out);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->text, e.text);
    EXPECT_EQ(back->settings, e.settings);
    EXPECT_EQ(back->nested, e.nested);
    // Writing the decoded copy must reproduce the same bytes, so the format round-trips exactly.
    EXPECT_EQ(write_compact(*back), out);
}

// Whole values keep a trailing ".0" so they stay floats, and others use the shortest text that
// reads back to the same double, such as 0.3333333333333333. Infinities and NaN become null.
TEST(JsonWrite, Doubles) {
    const std::pair<double, const char*> cases[] = {
        {1280, "1280.0"},
        {800, "800.0"},
        {1280.5, "1280.5"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1.0 / 3, "0.3333333333333333"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(write_compact(d), text) << d;
}

}  // namespace
