#pragma once
// Readings of this process and the disk it works on, for the status views: processor time
// and resident memory from /proc, disk space from statvfs, and processor use over the time
// between two readings.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kw {

struct ProcessUsage {
    double cpu_seconds = 0;  // user plus system time since the process started
    int64_t rss_kb = 0;      // resident memory
};

struct DiskUsage {
    int64_t total_kb = 0;
    int64_t used_kb = 0;  // total less what is free to anyone (the reserved blocks count as used)
};

// User plus system time, in clock ticks, from the text of /proc/<pid>/stat. The command
// name in parentheses may hold spaces and parentheses of its own, so the fields are counted
// from the last ')'.
Result<uint64_t> parse_stat_cpu_ticks(std::string_view stat);
// Resident pages from the text of /proc/<pid>/statm (its second field).
Result<uint64_t> parse_statm_resident_pages(std::string_view statm);

Result<ProcessUsage> read_process_usage();
Result<DiskUsage> read_disk_usage(const std::string& path);

// Processor use in percent of one core (as top shows it: a process busy on two cores reads
// 200) between the previous reading and this one. A reading taken sooner than `min_gap`
// after the previous one answers the previous figure, so several pages polling at once do
// not shrink the window to nothing. The first reading covers the time since the meter was
// made. Safe to call from any thread.
class CpuMeter {
public:
    using Clock = std::chrono::steady_clock;
    explicit CpuMeter(double cpu_seconds_now = 0, Clock::time_point now = Clock::now(),
                      Clock::duration min_gap = std::chrono::milliseconds(500));

    double percent(double cpu_seconds, Clock::time_point now);

private:
    std::mutex mu_;  // guards everything below
    double last_cpu_;
    Clock::time_point last_at_;
    Clock::duration min_gap_;
    double last_percent_ = 0;
};

}  // namespace kw
