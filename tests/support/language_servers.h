#pragma once
// The language servers other than gopls in tests, and a small project of each language.
//
// clangd comes from Debian; typescript-language-server and pyright from npm, installed by
// scripts/bootstrap.sh under tools/language-servers, whose .bin folder goes on PATH here.
// Each project holds one file `greet.<ext>` in which a `Greeter` with a field `count` and a
// method `hello(who)` is used twice on the line holding "g.hello(1)", plus the folder's
// marker (compile_commands.json, package.json and tsconfig.json, pyproject.toml).

#include <string>

#include "support/child_process.h"

namespace kw::testing {

// The folder holding typescript-language-server and pyright-langserver.
std::string npm_language_server_bin();
// Puts it first on this process's PATH (and so every child's). Meant for static
// initialisation, before any thread exists.
bool use_language_server_path();

struct LanguageProject {
    std::string root;  // the project's folder
    std::string file;  // "greet.cpp"
    std::string text;  // its contents
    std::string broken;  // the same with a type error in use()
};

LanguageProject write_cpp_project(const TempDir& dir, const std::string& sub);
LanguageProject write_ts_project(const TempDir& dir, const std::string& sub);
LanguageProject write_py_project(const TempDir& dir, const std::string& sub);

}  // namespace kw::testing
