#include "assets/archive.h"

#include <cstdint>
#include <cstring>

extern "C" const char kw_assets_begin[];
extern "C" const char kw_assets_end[];

namespace kw::assets {

namespace {

std::map<std::string, std::string_view, std::less<>> parse() {
    std::map<std::string, std::string_view, std::less<>> out;
    const char* p = kw_assets_begin;
    const char* end = kw_assets_end;
    if (end - p < 8 || std::memcmp(p, "KWA1", 4) != 0) return out;
    uint32_t count;
    std::memcpy(&count, p + 4, 4);
    p += 8;
    for (uint32_t i = 0; i < count && p + 4 <= end; ++i) {
        uint32_t name_len;
        std::memcpy(&name_len, p, 4);
        p += 4;
        if (p + name_len + 8 > end) break;
        std::string name(p, name_len);
        p += name_len;
        uint64_t data_len;
        std::memcpy(&data_len, p, 8);
        p += 8;
        if (static_cast<uint64_t>(end - p) < data_len) break;
        out.emplace(std::move(name), std::string_view(p, data_len));
        p += data_len;
    }
    return out;
}

}  // namespace

const std::map<std::string, std::string_view, std::less<>>& files() {
    static const auto table = parse();
    return table;
}

std::string_view page() {
    auto it = files().find("page/index.html");
    return it == files().end() ? std::string_view() : it->second;
}

}  // namespace kw::assets
