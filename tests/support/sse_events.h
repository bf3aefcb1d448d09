#pragma once
// Reading a server-sent-event body in tests.

#include <string>
#include <utility>
#include <vector>

namespace kw::testing {

// The events of an SSE body: (event name, data), the name empty for unnamed events.
inline std::vector<std::pair<std::string, std::string>> events_of(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string name;
    size_t p = 0;
    while (p < body.size()) {
        size_t e = body.find('\n', p);
        if (e == std::string::npos) break;
        std::string line = body.substr(p, e - p);
        p = e + 1;
        if (line.starts_with("event: ")) {
            name = line.substr(7);
        } else if (line.starts_with("data: ")) {
            out.emplace_back(name, line.substr(6));
            name.clear();
        }
    }
    return out;
}

}  // namespace kw::testing
