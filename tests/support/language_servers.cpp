/*
 * Writes one-source-file C++, TypeScript and Python projects for language servers to open, and
 * puts the npm-installed servers on the search path. Each project writer first adds the settings
 * file its language's tools look for, then hands its source to a shared helper. That helper stores
 * the valid source on disk and returns it along with a variant in which one call is wrong.
 */
#include "support/language_servers.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace kw::testing {

namespace {

// Changes the first match only and returns the text as it was when there is none. `g.hello(1) +
// g.hello(2)` thus keeps its second call valid.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

LanguageProject write_project(const TempDir& dir, const std::string& sub, const std::string& file,
                              const std::string& text, const std::string& broken_call) {
    // The source must contain `g.hello(1)` exactly, or the broken text equals the valid one. The
    // swap stays within one line, so line numbers agree in both.
    LanguageProject p{dir.file(sub), file, text, replaced(text, "g.hello(1)", broken_call)};
    dir.write(sub + "/" + file, text);
    return p;
}

}  // namespace

std::string npm_language_server_bin() { return std::string(KW_SOURCE_DIR) + "/tools/language-servers/node_modules/.bin"; }

// Changes the whole process's environment, which children started later inherit. setenv is not
// safe beside threads reading the environment, so call this before any start.
bool use_language_server_path() {
    const char* path = std::getenv("PATH");
    // Going first makes these servers win over others of the same name. The old value is copied
    // into the new string before setenv can invalidate the pointer.
    std::string joined = npm_language_server_bin() + ":" + (path ? path : "/usr/bin:/bin");
    return ::setenv("PATH", joined.c_str(), 1) == 0;
}

LanguageProject write_cpp_project(const TempDir& dir, const std::string& sub) {
    const std::string root = dir.file(sub);
    // A list of one entry. The relative `greet.cpp` in the arguments resolves against `directory`.
    nlohmann::json commands = nlohmann::json::array(
        {{{"directory", root}, {"file", root + "/greet.cpp"}, {"arguments", {"clang++", "-std=c++17", "-c", "greet.cpp"}}}});
    dir.write(sub + "/compile_commands.json", commands.dump());
    // The broken call passes a string literal where an int is needed, which C++ cannot convert.
    return write_project(dir, sub, "greet.cpp",
                         "struct Greeter {\n"
                         "    int count = 0;\n"
                         "    int hello(int who) { return who + count; }\n"
                         "};\n"
                         "\n"
                         "int use() {\n"
                         "    Greeter g;\n"
                         "    return g.hello(1) + g.hello(2);\n"
                         "}\n",
                         "g.hello(\"one\")");
}

LanguageProject write_ts_project(const TempDir& dir, const std::string& sub) {
    dir.write(sub + "/package.json", "{\"name\": \"greet\", \"private\": true}\n");
    dir.write(sub + "/tsconfig.json", "{\"compilerOptions\": {\"strict\": true, \"noEmit\": true}}\n");
    return write_project(dir, sub, "greet.ts",
                         "export class Greeter {\n"
                         "  count = 0;\n"
                         "  hello(who: number): number { return who + this.count; }\n"
                         "}\n"
                         "\n"
                         "export function use(): number {\n"
                         "  const g = new Greeter();\n"
                         "  return g.hello(1) + g.hello(2);\n"
                         "}\n",
                         "g.hello(\"one\")");
}

LanguageProject write_py_project(const TempDir& dir, const std::string& sub) {
    dir.write(sub + "/pyproject.toml", "[project]\nname = \"greet\"\nversion = \"0.1\"\n");
    // The broken call uses a name bound nowhere, so it can be reported without checking types.
    return write_project(dir, sub, "greet.py",
                         "class Greeter:\n"
                         "    count = 0\n"
                         "\n"
                         "    def hello(self, who: int) -> int:\n"
                         "        return who + self.count\n"
                         "\n"
                         "\n"
                         "def use() -> int:\n"
                         "    g = Greeter()\n"
                         "    return g.hello(1) + g.hello(2)\n",
                         "g.hello(undefined_name)");
}

}  // namespace kw::testing
