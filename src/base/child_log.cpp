#include "base/child_log.h"

#include <string>

#include "base/log.h"
#include "base/process.h"

namespace kw::process {

namespace {
constexpr size_t kLogLineBytes = 4096;
}

void log_error_lines(Child& child, std::string_view prefix) {
    std::string pending;
    char buf[4096];
    auto emit = [prefix](std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        log::printf("{}{}", prefix, line);
    };
    for (;;) {
        auto got = child.read_err(buf, sizeof buf);
        if (!got || *got == 0) break;
        pending.append(buf, *got);
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(std::string_view(pending).substr(start, nl - start + 1));
        pending.erase(0, start);
        if (pending.size() >= kLogLineBytes) {  // a line without end is logged in pieces
            emit(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) emit(pending);
}

}  // namespace kw::process
