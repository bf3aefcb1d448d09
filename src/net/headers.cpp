#include "net/headers.h"

#include <algorithm>
#include <cctype>

namespace kw::net {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) return v;
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) out.push_back(v);
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    del(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    // Room for a usual request's or answer's headers at once, instead of growing 1, 2, 4, 8.
    if (fields_.capacity() == 0) fields_.reserve(8);
    fields_.emplace_back(name, value);
}

void Headers::del(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

}  // namespace kw::net
