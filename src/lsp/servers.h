#pragma once
// The table of language servers: which languages each serves, the folder markers that say a
// folder is of its kind, and how it is started. The built-in table covers Go, C and C++,
// TypeScript and JavaScript, Python and Rust; the configuration may add entries or replace
// one of the same name.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw::lsp {

struct ServerSpec {
    std::string name;     // also the program's name in messages: "clangd"
    std::string command;  // looked up on PATH unless it holds a '/'
    std::vector<std::string> args;
    std::vector<std::string> languages;  // language ids: "cpp", "typescript"
    // Files at the folder's top that make it a folder of this server's; "*.py" stands for
    // any file of that kind, which the file being asked about already is.
    std::vector<std::string> markers;
    std::string install_hint;  // what the user runs to install it
    nlohmann::json initialization_options = nullptr;
};

std::vector<ServerSpec> default_servers();

// `table` with each of `overrides` replacing the entry of its name or added after them. An
// override without languages, markers or install hint keeps the replaced entry's.
std::vector<ServerSpec> merge_servers(std::vector<ServerSpec> table, const std::vector<ServerSpec>& overrides);

// The protocol's language id of a file by its name ("cpp" for "a/b.cc"), "" when none is known.
std::string language_of(const std::string& path);

// The entry serving `language`, or null.
const ServerSpec* server_for_language(const std::vector<ServerSpec>& table, const std::string& language);

// Whether `root` (an absolute folder) holds one of the entry's markers at its top, or
// `asked_language` is one of its languages while it accepts any file of its kind.
bool applies_to(const ServerSpec& spec, const std::string& root, const std::string& asked_language = "");

}  // namespace kw::lsp
