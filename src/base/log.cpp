#include "base/log.h"

#include <unistd.h>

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

std::string stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

void emit(std::string_view message) {
    std::string full = stamp();
    full.append(message);
    if (full.empty() || full.back() != '\n') full.push_back('\n');
    std::lock_guard lock(sink_mu());
    if (sink()) {
        sink()(full);
        return;
    }
    // One write per line keeps lines from different threads whole.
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
    sink() = std::move(s);
}

}  // namespace kw::log
