#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/fsutil.h"

namespace kw::log {
namespace {

std::mutex& sink_mu() {
    static std::mutex mu;
    return mu;
}

std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}

std::atomic<bool>& has_sink() {
    static std::atomic<bool> set{false};
    return set;
}

// The local time to the second. Formatting it takes the C library's time zone lock, which
// every request's log line would contend for, so each thread keeps the last one it made.
const std::string& stamp() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
        text = buf;
        last = now;
    }
    return text;
}

void emit(std::string_view message) {
    std::string full = stamp();
    full.append(message);
    if (full.empty() || full.back() != '\n') full.push_back('\n');
    if (has_sink().load(std::memory_order_acquire)) {
        std::lock_guard lock(sink_mu());
        if (sink()) {
            sink()(full);
            return;
        }
    }
    // One write per line keeps lines from different threads whole, without a lock.
    (void)write_all(STDERR_FILENO, full);
}

}  // namespace

void line(std::string_view message) { emit(message); }

void fatal_line(std::string_view message) {
    emit(message);
    std::_Exit(1);
}

void set_sink(std::function<void(const std::string&)> s) {
    std::lock_guard lock(sink_mu());
    has_sink().store(static_cast<bool>(s), std::memory_order_release);
    sink() = std::move(s);
}

}  // namespace kw::log
