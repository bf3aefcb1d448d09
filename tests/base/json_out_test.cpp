#include "base/json_out.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kw::json {
namespace {

// Expected texts are what Go's encoding/json.Marshal writes for the same values.

TEST(JsonEncode, StringsEscapeLikeGo) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"<b> &", R"("\u003cb\u003e \u0026")"},
        {"a\"b\\c/", R"("a\"b\\c/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"\xC3\xA9\xE4\xB8\x96\xF0\x9F\x98\x80\xEF\xBF\xBD\xC2\x85", "\"\xC3\xA9\xE4\xB8\x96\xF0\x9F\x98\x80\xEF\xBF\xBD\xC2\x85\""},
        // Each byte that does not start valid UTF-8 becomes one U+FFFD.
        {"\xFF", R"("\ufffd")"},
        {"h\xC3llo", R"("h\ufffdllo")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_compact(Value(c.in)), c.out);
}

TEST(JsonEncode, NumbersLikeGo) {
    struct Case {
        double v;
        const char* out;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {3, "3"},
        {100, "100"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {4.35, "4.35"},
        {1.0 / 3, "0.3333333333333333"},
        {12345.678, "12345.678"},
        {123456789.0, "123456789"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {1e22, "1e+22"},
        {1e300, "1e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.000001, "0.000001"},
        {1.5e-6, "0.0000015"},
        {9.99e-7, "9.99e-7"},
        {1e-7, "1e-7"},
        {2.5e-10, "2.5e-10"},
        {-1e-300, "-1e-300"},
        {5e-324, "5e-324"},
        // Go refuses these outright; we write null instead of failing the whole answer.
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_compact(Value(c.v)), c.out) << c.out;

    EXPECT_EQ(encode_compact(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(encode_compact(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(JsonEncode, Float32PrintsAtSinglePrecision) {
    struct Case {
        float v;
        const char* out;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {1.1f, "1.1"},
        {0.3f, "0.3"},
        {1.0f / 3, "0.33333334"},
        {2.5f, "2.5"},
        {123456.79f, "123456.79"},
        {16777216.0f, "16777216"},
        {1e21f, "1e+21"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-7f, "1e-7"},
        {1e-45f, "1e-45"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_compact(float32(c.v)), c.out) << c.out;
}

TEST(JsonEncode, RecordsKeepInsertionOrderAndMapsSort) {
    Value record = Value::object();
    record["zeta"] = 1;
    record["alpha"] = nullptr;
    record["mid"] = Value::array({true, false, "x"});
    record["empty"] = Value::array();
    record["nested"] = Value::object();
    EXPECT_EQ(encode(record), "{\"zeta\":1,\"alpha\":null,\"mid\":[true,false,\"x\"],\"empty\":[],\"nested\":{}}\n");

    // Byte order puts upper case before lower case and multi-byte keys last, as Go sorts.
    std::map<std::string, Value> m = {
        {"b", 1}, {"a", Value::array()}, {"B", nullptr}, {"\xC3\xA9", true}, {"<", 2.5},
    };
    EXPECT_EQ(encode_compact(sorted_object(m)), "{\"\\u003c\":2.5,\"B\":null,\"a\":[],\"b\":1,\"\xC3\xA9\":true}");
    EXPECT_EQ(encode(sorted_object({})), "{}\n");
}

}  // namespace
}  // namespace kw::json
