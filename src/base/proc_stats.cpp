#include "base/proc_stats.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fsutil.h"

namespace kw {

namespace {

// The `index`th field (0-based) of white-space separated `text`, as an unsigned number.
bool field_u64(std::string_view text, size_t index, uint64_t* out) {
    size_t pos = 0;
    for (size_t i = 0;; ++i) {
        pos = text.find_first_not_of(" \t\n", pos);
        if (pos == std::string_view::npos) return false;
        size_t end = text.find_first_of(" \t\n", pos);
        if (end == std::string_view::npos) end = text.size();
        if (i == index) {
            auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, *out);
            return ec == std::errc() && ptr == text.data() + end;
        }
        pos = end;
    }
}

}  // namespace

Result<uint64_t> parse_stat_cpu_ticks(std::string_view stat) {
    size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos) return Error("stat: no command name");
    // After the name: state (field 3 of the manual's numbering), ..., utime (14), stime (15).
    std::string_view rest = stat.substr(paren + 1);
    uint64_t utime = 0, stime = 0;
    if (!field_u64(rest, 11, &utime) || !field_u64(rest, 12, &stime)) return Error("stat: no processor times");
    return utime + stime;
}

Result<uint64_t> parse_statm_resident_pages(std::string_view statm) {
    uint64_t pages = 0;
    if (!field_u64(statm, 1, &pages)) return Error("statm: no resident size");
    return pages;
}

Result<ProcessUsage> read_process_usage() {
    auto stat = read_file("/proc/self/stat");
    if (!stat) return stat.error();
    auto statm = read_file("/proc/self/statm");
    if (!statm) return statm.error();
    auto ticks = parse_stat_cpu_ticks(*stat);
    if (!ticks) return ticks.error();
    auto pages = parse_statm_resident_pages(*statm);
    if (!pages) return pages.error();
    long hz = ::sysconf(_SC_CLK_TCK);
    long page = ::sysconf(_SC_PAGESIZE);
    ProcessUsage u;
    u.cpu_seconds = static_cast<double>(*ticks) / static_cast<double>(hz > 0 ? hz : 100);
    u.rss_kb = static_cast<int64_t>(*pages) * (page > 0 ? page : 4096) / 1024;
    return u;
}

Result<DiskUsage> read_disk_usage(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return path_error("statvfs", path, errno);
    const auto unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    DiskUsage d;
    d.total_kb = static_cast<int64_t>(st.f_blocks) * unit / 1024;
    d.used_kb = static_cast<int64_t>(st.f_blocks - st.f_bfree) * unit / 1024;
    return d;
}

CpuMeter::CpuMeter(double cpu_seconds_now, Clock::time_point now, Clock::duration min_gap)
    : last_cpu_(cpu_seconds_now), last_at_(now), min_gap_(min_gap) {}

double CpuMeter::percent(double cpu_seconds, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto gap = now - last_at_;
    if (gap < min_gap_) return last_percent_;
    double wall = std::chrono::duration<double>(gap).count();
    double used = cpu_seconds - last_cpu_;
    last_percent_ = used > 0 ? used / wall * 100 : 0;
    last_cpu_ = cpu_seconds;
    last_at_ = now;
    return last_percent_;
}

}  // namespace kw
