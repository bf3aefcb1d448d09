// The search box's input: include/exclude glob lists, the deny list check, and the search
// pattern with its replacement template, run over a path and a small text. Fields are
// separated by NUL bytes: globs, path, pattern, replacement, text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/fs.h"
#include "workspace/glob.h"
#include "workspace/matcher.h"

namespace {

std::string_view next_field(std::string_view& in) {
    size_t nul = in.find('\0');
    std::string_view f = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw::workspace;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view globs = next_field(in);
    std::string_view path = next_field(in);
    std::string_view pattern = next_field(in);
    std::string_view replacement = next_field(in);
    std::string_view text = in;

    (void)matchAnyGlob(globs, path);
    for (const auto& g : split_glob_list(globs)) (void)matchGlobSearch(g, path);
    (void)deniedIn(split_glob_list(globs), path);
    (void)deniedIn({".git", "node_modules", ".env"}, path);

    for (bool case_sensitive : {false, true}) {
        auto m = detail::LineMatcher::compile(std::string(pattern), case_sensitive);
        if (!m) continue;
        (void)(*m)->may_match(text);
        (*m)->for_each_line(text, [](size_t, size_t) { return true; });
        (void)detail::count_matches((*m)->regex(), text);
        (void)detail::replaceAll((*m)->regex(), text, replacement);
    }
    return 0;
}
