#include "base/proc_stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "support/child_process.h"

namespace kw {
namespace {

using namespace std::chrono_literals;

TEST(ProcStats, ParsesTheProcessorTimesAfterTheCommandName) {
    // Field numbers as proc(5) counts them: utime is the 14th, stime the 15th. A command
    // name may hold blanks and a ')' of its own.
    struct Case {
        const char* text;
        uint64_t ticks;
    } cases[] = {
        {"42 (kilnworth) S 1 42 42 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 3 0 100 2000 300", 22},
        {"7 (odd ) name) (x) R 1 7 7 0 -1 0 0 0 0 0 1000 234 0 0 20 0 1 0 5 100 10\n", 1234},
    };
    for (const auto& c : cases) {
        auto t = parse_stat_cpu_ticks(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().message();
        EXPECT_EQ(*t, c.ticks) << c.text;
    }
    for (const char* bad : {"", "42 kilnworth S 1", "42 (k) S 1 2 3", "42 (k) S 1 2 3 4 5 6 7 8 9 x 5"})
        EXPECT_FALSE(parse_stat_cpu_ticks(bad)) << bad;

    auto pages = parse_statm_resident_pages("12345 678 90 1 0 200 0\n");
    ASSERT_TRUE(pages);
    EXPECT_EQ(*pages, 678u);
    EXPECT_FALSE(parse_statm_resident_pages("12345"));
}

TEST(ProcStats, ProcessReadingsFollowWhatTheProcessDoes) {
    auto before = read_process_usage();
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_GT(before->rss_kb, 0);

    // 64 MiB written page by page is resident; a quarter second of busy work is processor time.
    constexpr size_t kBytes = 64 << 20;
    std::unique_ptr<char[]> block(new char[kBytes]);
    std::memset(block.get(), 1, kBytes);
    auto until = std::chrono::steady_clock::now() + 250ms;
    volatile uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;

    auto after = read_process_usage();
    ASSERT_TRUE(after);
    EXPECT_GE(after->rss_kb - before->rss_kb, 60 * 1024) << before->rss_kb << " -> " << after->rss_kb;
    EXPECT_GE(after->cpu_seconds - before->cpu_seconds, 0.15) << before->cpu_seconds << " -> " << after->cpu_seconds;
    EXPECT_EQ(block[kBytes - 1], 1);
}

TEST(ProcStats, DiskUsageAgreesWithDf) {
    testing::TempDir dir;
    auto mine = read_disk_usage(dir.path());
    ASSERT_TRUE(mine) << mine.error().message();
    // df -P -k: "Filesystem 1024-blocks Used Available Capacity Mounted on", then one line.
    std::string cmd = "df -P -k '" + dir.path() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    std::istringstream lines(out);
    std::string header, row, fs;
    std::getline(lines, header);
    std::getline(lines, row);
    int64_t total = 0, used = 0;
    std::istringstream(row) >> fs >> total >> used;
    ASSERT_GT(total, 0) << out;
    EXPECT_EQ(mine->total_kb, total) << out;
    // Other processes write meanwhile: within 64 MiB.
    EXPECT_NEAR(static_cast<double>(mine->used_kb), static_cast<double>(used), 64 * 1024) << out;

    EXPECT_FALSE(read_disk_usage(dir.path() + "/missing"));
}

TEST(ProcStats, CpuMeterMeasuresBetweenReadings) {
    const auto t0 = CpuMeter::Clock::time_point{} + 100s;
    CpuMeter meter(10.0, t0);
    EXPECT_DOUBLE_EQ(meter.percent(10.5, t0 + 1s), 50);
    // Two busy cores for two seconds.
    EXPECT_DOUBLE_EQ(meter.percent(14.5, t0 + 3s), 200);
    // A reading right after another repeats it instead of dividing by almost nothing.
    EXPECT_DOUBLE_EQ(meter.percent(14.6, t0 + 3s + 100ms), 200);
    // ... and the next window starts at the last real reading.
    EXPECT_DOUBLE_EQ(meter.percent(14.5, t0 + 5s), 0);
}

}  // namespace
}  // namespace kw
