#include "base/json_in.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kw::json {
namespace {

// Expected messages are what Go's json.NewDecoder(body).Decode writes for the same bodies.
TEST(JsonBody, SyntaxErrorsReadLikeGo) {
    struct Case {
        std::string body;
        const char* message;
    };
    const Case cases[] = {
        {"", "EOF"},
        {" \r\n\t", "EOF"},
        {"{", "unexpected EOF"},
        {R"({"text":"hi")", "unexpected EOF"},
        {R"("abc)", "unexpected EOF"},
        {"tru", "unexpected EOF"},
        {"-", "unexpected EOF"},
        {"1.", "unexpected EOF"},
        {"[1,", "unexpected EOF"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {"not json", "invalid character 'o' in literal null (expecting 'u')"},
        {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
        {"fals3", "invalid character '3' in literal false (expecting 'e')"},
        {R"({"a" 1})", "invalid character '1' after object key"},
        {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
        {"{\"a\":\n}", "invalid character '}' looking for beginning of value"},
        {"[1 2]", "invalid character '2' after array element"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"\"a\x01\"", "invalid character '\\x01' in string literal"},
        {"\"a\nb\"", "invalid character '\\n' in string literal"},
        {R"("\q")", "invalid character 'q' in string escape code"},
        {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
        {"-x", "invalid character 'x' in numeric literal"},
        {"1.x", "invalid character 'x' after decimal point in numeric literal"},
        {"1e+x", "invalid character 'x' in exponent of numeric literal"},
        {"'a'", "invalid character '\\'' looking for beginning of value"},
        {"\\", "invalid character '\\\\' looking for beginning of value"},
        {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},  // a byte-order mark
        {"\xA0", "invalid character '\\u00a0' looking for beginning of value"},
        {std::string(10001, '['), "invalid character '[' exceeded max depth"},
    };
    for (const auto& c : cases) {
        auto v = parse_json_body(c.body);
        ASSERT_FALSE(v.ok()) << c.body;
        EXPECT_EQ(v.error().message(), c.message) << c.body;
    }
}

TEST(JsonBody, FirstValueCountsAndStringsAreRepairedLikeGo) {
    struct Case {
        std::string body;
        nlohmann::json want;
    };
    const Case cases[] = {
        {R"( {"a":1}garbage)", {{"a", 1}}},
        {R"({"a":1} {"b":2})", {{"a", 1}}},
        {"[1,[2,{}]]]", nlohmann::json::parse("[1,[2,{}]]")},
        {"123abc", 123},
        {"-0.5e+2,", -50.0},
        {"null", nullptr},
        {" \"x\"y", "x"},
        // Invalid UTF-8 and unpaired surrogates become U+FFFD; a valid pair is kept.
        {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
        {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud800")", "\xEF\xBF\xBD"},
        {R"("\ude00x")", "\xEF\xBF\xBDx"},
        {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\u00e9\n\/")", "\xC3\xA9\n/"},
    };
    for (const auto& c : cases) {
        auto v = parse_json_body(c.body);
        ASSERT_TRUE(v.ok()) << c.body.substr(0, 40) << ": " << v.error().message();
        EXPECT_EQ(*v, c.want) << c.body.substr(0, 40);
    }
    // The deepest nesting Go accepts (one more level is refused above).
    EXPECT_TRUE(parse_json_body(std::string(10000, '[') + std::string(10000, ']')).ok());
}

struct MemoRequest {
    std::string text;
    int64_t n = 7;
    int small = 3;
    bool ok = false;
    std::vector<std::string> tags{"keep"};
};

Status decode(const std::string& body, MemoRequest* r) {
    auto v = parse_json_body(body);
    if (!v) return v.error();
    return ObjectDecoder(*v, "api.memoRequest")
        .field("text", &r->text)
        .field("n", &r->n)
        .field("small", &r->small)
        .field("ok", &r->ok)
        .field("tags", &r->tags)
        .status();
}

// Reading only some keys must give what reading everything and keeping those keys gives,
// errors included.
TEST(JsonFields, KeepTheNamedKeysOfWhatTheWholeReadingGives) {
    std::string context;
    for (int i = 0; i < 5000; ++i) context += (i ? "," : "") + std::to_string(100000 + i);
    const std::vector<std::string> bodies = {
        R"({"response":"hi","done":true,"context":[1,2,3],"eval_count":7})",
        R"( { "context" : [ [1, {"a": "]}"}], "x\"]" ] , "response" : "a \"quoted\" ]} text" } tail)",
        R"({"response":"first","response":"last"})",
        R"({"r\u0065sponse":"escaped key","done":false})",
        R"({"nested":{"response":"inner"},"done":null})",
        R"({"response":{"deep":[1,2,{"k":"v"}]},"eval_count":1.5e3})",
        "{\"response\":\"bad \xff byte\",\"done\":true}",
        R"({})",
        R"([{"response":"in an array"}])",
        R"("just text")",
        R"({"model":"llama3:8b","response":"Hello","done":true,"context":[)" + context + R"(],"eval_count":96})",
        R"({"response":"cut)",
        R"({"eval_count":-12,"done":"é / ü","response":18446744073709551615})",
        R"({"eval_count":18446744073709551616,"response":-9223372036854775809,"done":-0})",
        R"({"response":"x",})",
        R"({"context":[1,2,}],"response":"x"})",
        "",
    };
    for (const std::string& body : bodies) {
        auto whole = parse_json_body(body);
        auto some = parse_json_fields(body, {"response", "done", "eval_count"});
        ASSERT_EQ(whole.ok(), some.ok()) << body;
        if (!whole.ok()) {
            EXPECT_EQ(some.error().message(), whole.error().message()) << body;
            continue;
        }
        nlohmann::json expected = *whole;
        if (expected.is_object()) {
            expected = nlohmann::json::object();
            for (const char* key : {"response", "done", "eval_count"})
                if (whole->contains(key)) expected[key] = (*whole)[key];
        }
        EXPECT_EQ(*some, expected) << body;
        // Equal numbers of other kinds compare equal; the kinds must match too.
        if (expected.is_object())
            for (const auto& [key, value] : expected.items()) EXPECT_EQ((*some)[key].type(), value.type()) << body;
    }
}

TEST(JsonDecode, TypeMismatchesReadLikeGo) {
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {R"({"text":5})", "json: cannot unmarshal number into Go struct field memoRequest.text of type string"},
        {R"({"text":true})", "json: cannot unmarshal bool into Go struct field memoRequest.text of type string"},
        {R"({"text":{}})", "json: cannot unmarshal object into Go struct field memoRequest.text of type string"},
        {R"({"text":["a"]})", "json: cannot unmarshal array into Go struct field memoRequest.text of type string"},
        {R"({"n":"5"})", "json: cannot unmarshal string into Go struct field memoRequest.n of type int64"},
        {R"({"n":1.5})", "json: cannot unmarshal number 1.5 into Go struct field memoRequest.n of type int64"},
        {R"({"n":9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into Go struct field memoRequest.n of type int64"},
        {R"({"small":"x"})", "json: cannot unmarshal string into Go struct field memoRequest.small of type int"},
        {R"({"small":4294967296})",
         "json: cannot unmarshal number 4294967296 into Go struct field memoRequest.small of type int"},
        {R"({"ok":"yes"})", "json: cannot unmarshal string into Go struct field memoRequest.ok of type bool"},
        {R"({"tags":"a"})", "json: cannot unmarshal string into Go struct field memoRequest.tags of type []string"},
        {R"({"tags":["a",1]})", "json: cannot unmarshal number into Go struct field memoRequest.tags of type string"},
        {R"("hi")", "json: cannot unmarshal string into Go value of type api.memoRequest"},
        {"[]", "json: cannot unmarshal array into Go value of type api.memoRequest"},
        // The first mismatch is the one reported.
        {R"({"ok":1,"text":2})", "json: cannot unmarshal number into Go struct field memoRequest.text of type string"},
    };
    for (const auto& c : cases) {
        MemoRequest r;
        Status st = decode(c.body, &r);
        ASSERT_FALSE(st.ok()) << c.body;
        EXPECT_EQ(st.error().message(), c.message) << c.body;
    }
}

TEST(JsonDecode, FieldsMatchIgnoringCaseAndNullKeepsDefaults) {
    MemoRequest r;
    ASSERT_TRUE(decode(R"({"TEXT":"hi","n":null,"small":-2,"Ok":true,"unknown":[1,{"x":2}],"tags":["a",null]})", &r).ok());
    EXPECT_EQ(r.text, "hi");
    EXPECT_EQ(r.n, 7);
    EXPECT_EQ(r.small, -2);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.tags, (std::vector<std::string>{"a", ""}));

    MemoRequest nulls;
    ASSERT_TRUE(decode(R"({"text":null,"tags":null})", &nulls).ok());
    EXPECT_EQ(nulls.text, "");
    EXPECT_TRUE(nulls.tags.empty());  // a list set to null is emptied, as Go sets it to nil

    MemoRequest top;
    ASSERT_TRUE(decode("null", &top).ok());
    EXPECT_EQ(top.n, 7);
}

}  // namespace
}  // namespace kw::json

TEST(JsonCount, PeerCountersNeverOverflow) {
    struct Case {
        const char* body;
        int want;
    };
    const Case cases[] = {
        {R"({"n":12})", 12},
        {R"({"n":1.9})", 1},
        {R"({"n":1e20})", std::numeric_limits<int>::max()},
        {R"({"n":18446744073709551615})", std::numeric_limits<int>::max()},
        {R"({"n":-5})", 0},
        {R"({"n":-1e300})", 0},
        {R"({"n":"12"})", 0},
        {R"({"n":null})", 0},
        {R"({})", 0},
        {R"([1])", 0},
    };
    for (const auto& c : cases) {
        auto doc = kw::json::parse_json_body(c.body);
        ASSERT_TRUE(doc.ok()) << c.body;
        EXPECT_EQ(kw::json::count_field(*doc, "n"), c.want) << c.body;
    }
}
