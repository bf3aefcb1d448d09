// Read-only views for operators and the status panels: Prometheus metrics, process
// counters, the build's version and a one-line cluster summary.

#include <unistd.h>

#include <fmt/format.h>

#include "activity/activity.h"
#include "api/build_info.h"
#include "api/server.h"
#include "base/gotext.h"
#include "base/proc_stats.h"
#include "base/utf8.h"
#include "cache/cache.h"
#include "net/middleware.h"
#include "registry/registry.h"
#include "store/store.h"
#include "tools/registry.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {

// A label value as the Prometheus text format reads it: only backslash, double quote and
// line feed have escapes there (a Go-style \t or \x01 would make a scraper reject the
// whole page), and the text must be UTF-8. Tool names come from outside MCP servers, so
// none of this can be assumed.
void append_label_value(fmt::memory_buffer& out, std::string_view raw) {
    out.push_back('"');
    size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (c == '\\') out.append(std::string_view("\\\\"));
            else if (c == '"') out.append(std::string_view("\\\""));
            else if (c == '\n') out.append(std::string_view("\\n"));
            else out.push_back(c);
            ++i;
            continue;
        }
        char32_t r = 0;
        size_t width = 1;
        if (decode_rune(raw.substr(i), r, width)) {
            out.append(raw.substr(i, width));
        } else {
            out.append(std::string_view("\xEF\xBF\xBD"));  // U+FFFD for each bad byte
            width = 1;
        }
        i += width;
    }
    out.push_back('"');
}

void append_series(fmt::memory_buffer& out, std::string_view name, std::string_view help, std::string_view type,
                   std::string_view value) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
}

}  // namespace

void Handlers::Metrics(net::Request&, net::ResponseWriter& w) {
    const size_t nodes_total = reg ? reg->Count() : 0;
    const size_t nodes_healthy = reg ? reg->Healthy().size() : 0;
    cache::CacheStats cs;
    if (cache) cs = cache->Stats();

    fmt::memory_buffer out;
    append_series(out, "kilnworth_nodes_total", "Total registered nodes.", "gauge", std::to_string(nodes_total));
    append_series(out, "kilnworth_nodes_healthy", "Currently healthy nodes.", "gauge", std::to_string(nodes_healthy));
    append_series(out, "kilnworth_cache_size", "Entries currently in the response cache.", "gauge",
                  std::to_string(cs.size));
    append_series(out, "kilnworth_cache_hits_total", "Cache hits since start.", "counter", std::to_string(cs.hits));
    append_series(out, "kilnworth_cache_misses_total", "Cache misses since start.", "counter",
                  std::to_string(cs.misses));
    append_series(out, "kilnworth_cache_hit_rate", "Cache hit rate (0-1).", "gauge", format_float_g(cs.hit_rate));
    if (toolReg) {
        out.append(std::string_view("# HELP kilnworth_tool_calls_total Tool executions by tool name.\n"
                                    "# TYPE kilnworth_tool_calls_total counter\n"));
        for (const auto& [name, count] : toolReg->Stats()) {  // a std::map: byte order
            out.append(std::string_view("kilnworth_tool_calls_total{tool="));
            append_label_value(out, name);
            fmt::format_to(std::back_inserter(out), "}} {}\n", count);
        }
    }
    // Only once a request had to wait for the store's writer (a disk far behind): the page
    // stays as scrapers know it in normal running, and the series tells when that changed.
    if (const uint64_t waits = store ? store->record_waits() : 0; waits > 0)
        append_series(out, "kilnworth_store_record_waits_total",
                      "Chat records whose requests waited for the store's writer to make room.", "counter",
                      std::to_string(waits));
    w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.write_header(200);
    w.write(std::string_view(out.data(), out.size()));
}

void Handlers::SystemStats(net::Request&, net::ResponseWriter& w) {
    // A reading that fails (no /proc in a container, a folder gone) shows as zero; the
    // view stays up.
    double cpu_seconds = 0;
    int64_t rss_kb = 0;
    if (auto u = read_process_usage()) {
        cpu_seconds = u->cpu_seconds;
        rss_kb = u->rss_kb;
    }
    const double cpu_percent = cpuMeter->percent(cpu_seconds, CpuMeter::Clock::now());
    // The disk the open folder is on, else the one the coordinator runs in.
    std::string where = workspace::Root(wsFS);
    DiskUsage disk;
    if (auto d = read_disk_usage(where.empty() ? "." : where)) disk = *d;
    writeJSON(w, 200,
              json::sorted_object({
                  {"cpu_percent", cpu_percent},
                  {"cpu_time_secs", cpu_seconds},
                  {"disk_total_kb", disk.total_kb},
                  {"disk_used_kb", disk.used_kb},
                  {"net_bytes_in", net::bytes_received().load(std::memory_order_relaxed)},
                  {"net_bytes_out", net::bytes_sent().load(std::memory_order_relaxed)},
                  {"pid", static_cast<int64_t>(getpid())},
                  {"rss_kb", rss_kb},
                  {"ts", activity::now_ms()},
              }));
}

void Handlers::SystemVersion(net::Request&, net::ResponseWriter& w) {
    const BuildInfo& b = build_info();
    std::map<std::string, json::Value> body = {
        {"toolchain_version", b.toolchain},
        {"pid", static_cast<int64_t>(getpid())},
    };
    if (!b.vcs_revision.empty()) {
        body["vcs_revision"] = b.vcs_revision;
        body["vcs_time"] = b.vcs_time;
        body["vcs_modified"] = b.vcs_modified;
    }
    writeJSON(w, 200, json::sorted_object(body));
}

void Handlers::ClusterStatus(net::Request&, net::ResponseWriter& w) {
    const size_t total = reg ? reg->Count() : 0;
    const size_t online = reg ? reg->Healthy().size() : 0;
    writeJSON(w, 200, json::sorted_object({{"backend_ok", online > 0}, {"nodes_online", online}, {"nodes_total", total}}));
}

}  // namespace kw::api
