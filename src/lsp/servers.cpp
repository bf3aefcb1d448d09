/*
 * Holds the built-in server table and the lookups on it. merge_servers lays the configured entries
 * over that table, language_of turns a file name into a language id, and server_for_language finds
 * the entry for that id. applies_to then decides from the markers whether the entry suits a
 * folder. No state is kept between calls apart from a constant extension map.
 */
#include "lsp/servers.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace kw::lsp {

namespace {

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// stat follows symbolic links, so a link to a regular file counts, while a folder that bears a
// marker's name does not.
bool is_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The name is the key by which merge_servers replaces an entry, and it may differ from the
// command, as with pyright.
std::vector<ServerSpec> default_servers() {
    return {
        {.name = "gopls",
         .command = "gopls",
         .args = {"serve"},
         .languages = {"go", "go.mod", "go.sum", "go.work"},
         .markers = {"go.mod"},
         .install_hint = "go install golang.org/x/tools/gopls@latest"},
        {.name = "clangd",
         .command = "clangd",
         .args = {"--log=error"},
         .languages = {"c", "cpp"},
         .markers = {"compile_commands.json", "CMakeLists.txt", ".clangd", "*.c", "*.cpp"},
         .install_hint = "apt-get install clangd"},
        {.name = "typescript-language-server",
         .command = "typescript-language-server",
         .args = {"--stdio"},
         .languages = {"typescript", "typescriptreact", "javascript", "javascriptreact"},
         .markers = {"package.json", "tsconfig.json", "jsconfig.json"},
         .install_hint = "npm install -g typescript-language-server typescript@5",
         // Typings are never fetched from the network on the server's own.
         .initialization_options = {{"disableAutomaticTypingAcquisition", true}}},
        {.name = "pyright",
         .command = "pyright-langserver",
         .args = {"--stdio"},
         .languages = {"python"},
         .markers = {"pyproject.toml", "setup.py", "requirements.txt", "*.py"},
         .install_hint = "npm install -g pyright"},
        {.name = "rust-analyzer",
         .command = "rust-analyzer",
         .args = {},
         .languages = {"rust"},
         .markers = {"Cargo.toml"},
         .install_hint = "rustup component add rust-analyzer"},
    };
}

std::vector<ServerSpec> merge_servers(std::vector<ServerSpec> table, const std::vector<ServerSpec>& overrides) {
    for (const auto& o : overrides) {
        auto it = std::find_if(table.begin(), table.end(), [&](const ServerSpec& s) { return s.name == o.name; });
        // An unknown name is appended, so for a language that an earlier entry also lists, the
        // earlier one is still found first.
        if (it == table.end()) {
            table.push_back(o);
            continue;
        }
        // Starts from the override, so its command and args apply even when args is empty:
        // replacing "clangd" without args drops "--log=error". Only the fields below fall back to
        // the old entry.
        ServerSpec merged = o;
        if (merged.languages.empty()) merged.languages = it->languages;
        if (merged.markers.empty()) merged.markers = it->markers;
        if (merged.install_hint.empty()) merged.install_hint = it->install_hint;
        // Null means not set; an empty object counts as a value and replaces the old options.
        if (merged.initialization_options.is_null()) merged.initialization_options = it->initialization_options;
        *it = std::move(merged);
    }
    return table;
}

std::string language_of(const std::string& path) {
    std::string base = base_name(path);
    // These must be matched by full name first, since "mod", "sum" and "work" are not in the
    // extension map.
    if (base == "go.mod" || base == "go.sum" || base == "go.work") return base;
    // Only the part after the last dot counts: "a.test.ts" gives "ts" and so "typescript". The
    // lookup is case-sensitive, so "A.CPP" gives an empty string.
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) return "";
    static const std::map<std::string, std::string> by_extension = {
        {"go", "go"},           {"c", "c"},
        {"h", "cpp"},           {"cc", "cpp"},
        {"cpp", "cpp"},         {"cxx", "cpp"},
        {"c++", "cpp"},         {"hh", "cpp"},
        {"hpp", "cpp"},         {"hxx", "cpp"},
        {"ts", "typescript"},   {"mts", "typescript"},
        {"cts", "typescript"},  {"tsx", "typescriptreact"},
        {"js", "javascript"},   {"mjs", "javascript"},
        {"cjs", "javascript"},  {"jsx", "javascriptreact"},
        {"py", "python"},       {"pyi", "python"},
        {"rs", "rust"},         {"java", "java"},
    };
    auto it = by_extension.find(base.substr(dot + 1));
    return it == by_extension.end() ? "" : it->second;
}

// The result points into `table` and is valid only while that vector is unchanged; ServerPool also
// derives an index from it. The first entry listing the language wins.
const ServerSpec* server_for_language(const std::vector<ServerSpec>& table, const std::string& language) {
    if (language.empty()) return nullptr;
    for (const auto& s : table)
        if (has(s.languages, language)) return &s;
    return nullptr;
}

bool applies_to(const ServerSpec& spec, const std::string& root, const std::string& asked_language) {
    if (root.empty()) return false;
    for (const auto& m : spec.markers) {
        if (m.starts_with("*.")) {
            // Such a marker is matched against the asked language without reading the folder:
            // "*.py" holds for "python" and is skipped when no language is given.
            if (!asked_language.empty() && language_of(m) == asked_language) return true;
            continue;
        }
        // Only plain names are looked up, so a marker with a slash never matches.
        if (m.find('/') == std::string::npos && is_file(root + "/" + m)) return true;
    }
    return false;
}

}  // namespace kw::lsp
