#include "base/gotext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace kw {
namespace {

using std::chrono::system_clock;

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// Expected values below were taken from Go's own output for the same inputs.

TEST(ParseDuration, AcceptsWhatGoAccepts) {
    struct Case {
        const char* in;
        int64_t ns;
    };
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"5s", 5000000000},
        {"-5s", -5000000000},
        {"+5s", 5000000000},
        {"5.s", 5000000000},
        {".5s", 500000000},
        {"100.00100s", 100001000000},
        {"10ns", 10},
        {"11us", 11000},
        {"12\xC2\xB5s", 12000},  // micro sign
        {"12\xCE\xBCs", 12000},  // Greek mu
        {"13ms", 13000000},
        {"15m", 900000000000},
        {"16h", 57600000000000},
        {"10.5s4m", 250500000000},
        {"-2m3.4s", -123400000000},
        {"1h2m3s4ms5us6ns", 3723004005006},
        {"39h9m14.425s", 140954425000000},
        // Fractions of an hour stay nanosecond-exact, extra fraction digits are dropped.
        {"0.3333333333333333333h", 1200000000000},
        {"0.830103483285477580700h", 2988372539827},
        {"9007199254740993ns", 9007199254740993},
        {"9223372036854775807ns", kMax64},
        {"9223372036854775.807us", kMax64},
        {"-9223372036854775808ns", kMin64},
        {"-2562047h47m16.854775808s", kMin64},
    };
    for (const auto& c : cases) {
        auto got = parse_duration(c.in);
        ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
        EXPECT_EQ(got->count(), c.ns) << c.in;
    }
}

TEST(ParseDuration, RejectsWithGoMessages) {
    struct Case {
        std::string in;
        const char* message;
    };
    const Case cases[] = {
        {"", R"(time: invalid duration "")"},
        {"-", R"(time: invalid duration "-")"},
        {"abc", R"(time: invalid duration "abc")"},
        {".s", R"(time: invalid duration ".s")"},
        {"+.s", R"(time: invalid duration "+.s")"},
        {"3600", R"(time: missing unit in duration "3600")"},
        {"1.5", R"(time: missing unit in duration "1.5")"},
        {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
        {"3d", R"(time: unknown unit "d" in duration "3d")"},
        {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
        {"1hh", R"(time: unknown unit "hh" in duration "1hh")"},
        // The time package quotes every non-ASCII or control byte as \xNN.
        {"3\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
        {std::string("1h\0", 3), R"(time: unknown unit "h\x00" in duration "1h\x00")"},
        // Overflow, one past each end and a sum whose parts each fit.
        {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
        {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
        {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
        {"9223372036854s775ms807ns", R"(time: invalid duration "9223372036854s775ms807ns")"},
    };
    for (const auto& c : cases) {
        auto got = parse_duration(c.in);
        ASSERT_FALSE(got.ok()) << c.in << " parsed as " << got->count();
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(FormatDuration, MatchesGoString) {
    struct Case {
        int64_t ns;
        const char* out;
    };
    const Case cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1\xC2\xB5s"},
        {1100, "1.1\xC2\xB5s"},
        {1503000, "1.503ms"},
        {999999999, "999.999999ms"},
        {1000000000, "1s"},
        {2100000000, "2.1s"},
        {-1500000000, "-1.5s"},
        {90000000000, "1m30s"},
        {245001000000, "4m5.001s"},
        {480000000001, "8m0.000000001s"},
        {3600000000000, "1h0m0s"},
        {18367001000000, "5h6m7.001s"},
        {kMax64, "2562047h47m16.854775807s"},
        {kMin64, "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(Nanos(c.ns)), c.out) << c.ns;
    EXPECT_EQ(format_duration(std::chrono::milliseconds(1500)), "1.5s");
}

TEST(FormatDuration, RoundTripsThroughParse) {
    for (int64_t ns : {int64_t{1}, int64_t{1100}, int64_t{1503000}, int64_t{480000000001}, kMax64, kMin64}) {
        auto back = parse_duration(format_duration(Nanos(ns)));
        ASSERT_TRUE(back.ok()) << ns;
        EXPECT_EQ(back->count(), ns);
    }
}

TEST(RoundDuration, HalfAwayFromZeroAndSaturates) {
    struct Case {
        int64_t d, m, out;
    };
    const Case cases[] = {
        {1500000000, 1000000000, 2000000000},
        {-1500000000, 1000000000, -2000000000},
        {1499000000, 1000000000, 1000000000},
        {-1499000000, 1000000000, -1000000000},
        {1234567, 1000, 1235000},
        {2500, 1000, 3000},
        {-2500, 1000, -3000},
        {7, 0, 7},
        {7, -3, 7},
        {kMin64, 1, kMin64},
        {kMax64, 2000000000, 9223372036000000000},
        {kMin64, 2000000000, -9223372036000000000},
        {kMax64, kMax64, kMax64},
        {kMax64 / 2, kMax64, 0},
        {kMax64 / 2 + 1, kMax64, kMax64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_duration(Nanos(c.d), Nanos(c.m)).count(), c.out) << c.d << " to " << c.m;
    }
}

TEST(Quote, MatchesGoStrconvQuote) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C", "\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},    // emoji stays
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},            // a real U+FFFD stays
        {"\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},        // C1 controls
        {"\xC2\xA0\xC2\xAD", R"("\u00a0\u00ad")"},        // no-break space, soft hyphen
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\x8B\xEF\xBB\xBF\xE3\x80\x80",
         R"("\u2028\u2029\u200b\ufeff\u3000")"},
        {"\xEE\x80\x80", R"("\ue000")"},                  // private use
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
        // Bytes that are not UTF-8: stray, surrogate, overlong, truncated.
        {"\xFF\xFE", R"("\xff\xfe")"},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
        {"\xC0\x80", R"("\xc0\x80")"},
        {"\xE2\x82", R"("\xe2\x82")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(FormatList, LikeGoPercentV) {
    EXPECT_EQ(format_list({}), "[]");
    EXPECT_EQ(format_list({"a"}), "[a]");
    EXPECT_EQ(format_list({"a", "b c", ""}), "[a b c ]");
}

system_clock::time_point at_nanos(int64_t ns) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(Nanos(ns)));
}

TEST(FormatRfc3339, TrimsFractionLikeRfc3339Nano) {
    struct Case {
        int64_t ns;
        const char* out;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1136214245000000000, "2006-01-02T15:04:05Z"},
        {1136214245123456789, "2006-01-02T15:04:05.123456789Z"},
        {1136214245500000000, "2006-01-02T15:04:05.5Z"},
        {1136214245000001000, "2006-01-02T15:04:05.000001Z"},
        {-500000000, "1969-12-31T23:59:59.5Z"},
        {1078067045000000000, "2004-02-29T15:04:05Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at_nanos(c.ns)), c.out) << c.ns;
}

TEST(ParseRfc3339, AcceptsWhatGoAccepts) {
    struct Case {
        const char* in;
        int64_t ns;
    };
    const Case cases[] = {
        {"2006-01-02T15:04:05Z", 1136214245000000000},
        {"2006-01-02T15:04:05.123456789Z", 1136214245123456789},
        {"2006-01-02T15:04:05.1234567891Z", 1136214245123456789},  // tenth digit ignored
        {"2006-01-02T15:04:05,5Z", 1136214245500000000},
        {"2006-01-02T15:04:05+07:00", 1136189045000000000},
        {"2006-01-02T15:04:05-07:30", 1136241245000000000},
        {"2006-01-02T15:04:05+24:00", 1136127845000000000},
        {"2006-01-02T1:04:05Z", 1136163845000000000},
        {"2004-02-29T15:04:05Z", 1078067045000000000},
        {"1969-12-31T23:59:59.5Z", -500000000},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.in);
        ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
        EXPECT_EQ(std::chrono::duration_cast<Nanos>(got->time_since_epoch()).count(), c.ns) << c.in;
    }
}

TEST(ParseRfc3339, RejectsWithGoMessages) {
    struct Case {
        const char* in;
        const char* message;
    };
    const Case cases[] = {
        {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
        {"2006", R"(parsing time "2006" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "-")"},
        {"06-01-02T15:04:05Z",
         R"(parsing time "06-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "06-01-02T15:04:05Z" as "2006")"},
        {"2006-1-02T15:04:05Z",
         R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
        {"2006-01-02 15:04:05Z",
         R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
        {"2006-01-02T15:04:05",
         R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
        {"2006-01-02T15:04:05z",
         R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
        {"2006-01-02T15:04:05.Z",
         R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
        {"2006-01-02T15:04:05+0700",
         R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
        {"2006-01-02T15:04:05x07:00",
         R"(parsing time "2006-01-02T15:04:05x07:00" as "2006-01-02T15:04:05Z07:00": cannot parse "x07:00" as "Z07:00")"},
        {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
        {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
        {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
        {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
        {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
        // The day is judged last, so a bad hour after it is what gets reported.
        {"2006-01-32T24:04:05Z", R"(parsing time "2006-01-32T24:04:05Z": hour out of range)"},
        {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
        {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
        {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
        {"2006-01-02T15:04:05+25:xx", R"(parsing time "2006-01-02T15:04:05+25:xx": time zone offset hour out of range)"},
        {"2006-01-02T15:04:05+07:61", R"(parsing time "2006-01-02T15:04:05+07:61": time zone offset minute out of range)"},
        {"h\xC3\xA9llo",
         R"(parsing time "h\xc3\xa9llo" as "2006-01-02T15:04:05Z07:00": cannot parse "h\xc3\xa9llo" as "2006")"},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.in);
        ASSERT_FALSE(got.ok()) << c.in;
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(ParseRfc3339, RejectsTimesOutsideTheClock) {
    auto got = parse_rfc3339("0001-01-01T00:00:00Z");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("out of range"), std::string::npos);
}

TEST(FormatFloatG, MatchesGoShortestG) {
    struct Case {
        double v;
        const char* out;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.5, "1.5"},
        {-1, "-1"},
        {0.1, "0.1"},
        {123456, "123456"},
        {999999.5, "999999.5"},
        {1e6, "1e+06"},
        {1234567, "1.234567e+06"},
        {123456789, "1.23456789e+08"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {0.0001, "0.0001"},
        {0.00015, "0.00015"},
        {1e-5, "1e-05"},
        {2.5e-7, "2.5e-07"},
        {1e-100, "1e-100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float_g(c.v), c.out) << c.out;
}

TEST(FormatFloatF, ShortestDigitsPaddedWithZeros) {
    struct Case {
        double v;
        const char* out;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1e20, "100000000000000000000"},
        {1.2345678901234568e20, "123456789012345680000"},
        {-12345.678, "-12345.678"},
        {1.5e-7, "0.00000015"},
        {0.1, "0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float_f(c.v), c.out) << c.out;
}

}  // namespace
}  // namespace kw
