#pragma once
// The process-wide logger: one line per call on standard error, each starting with the
// local date and time as "YYYY/MM/DD HH:MM:SS ".

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kw::log {

void line(std::string_view message);
// Logs the line and ends the process with exit status 1.
[[noreturn]] void fatal_line(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
    fatal_line(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where lines go (tests capture them); an empty function restores standard error.
void set_sink(std::function<void(const std::string& full_line)> sink);

}  // namespace kw::log
