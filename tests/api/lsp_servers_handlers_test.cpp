// The language server endpoints with the servers other than gopls: each request goes to the
// server of its file's language, started on the first need in a trusted folder only.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "base/fsutil.h"
#include "lsp/pool.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/language_servers.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const bool kServerPath = use_language_server_path();

json post(int port, const std::string& path, const json& body, const std::string& method = "POST") {
    auto r = http(port, method, path, "Content-Type: application/json\r\n", body.dump());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
}

json get(int port, const std::string& path) { return json::parse(http(port, "GET", path).body, nullptr, false); }

// Each server's entry of the status by name.
std::map<std::string, json> servers(int port) {
    std::map<std::string, json> out;
    json st = get(port, "/api/lsp/status");
    for (const auto& e : st["servers"]) out[e["name"].get<std::string>()] = e;
    EXPECT_FALSE(out.empty()) << st;
    return out;
}

json at(const std::string& path, int line, int character) {
    return {{"path", path}, {"line", line}, {"character", character}};
}

config::Config without_pyright() {
    config::Config cfg;
    config::LSPServerConfig pyright;
    pyright.name = "pyright";
    pyright.command = "kw-no-such-pyright";
    cfg.lsp.servers.push_back(pyright);
    return cfg;
}

// One folder of C++, TypeScript and Python, with pyright missing from the search path.
TEST(LspServerHandlers, EachLanguageGoesToItsServer) {
    ASSERT_TRUE(kServerPath);
    ApiStack stack(without_pyright());
    int port = stack.port();
    LanguageProject cpp = write_cpp_project(stack.dir, "mixed");
    LanguageProject ts = write_ts_project(stack.dir, "mixed");
    LanguageProject py = write_py_project(stack.dir, "mixed");

    // Untrusted: nothing starts, every answer is the neutral one.
    post(port, "/api/workspace/root", {{"path", cpp.root}, {"trust", false}});
    EXPECT_EQ(post(port, "/api/lsp/open", {{"path", cpp.file}, {"text", cpp.text}}), json({{"ok", false}}));
    EXPECT_EQ(post(port, "/api/lsp/hover", at(ts.file, 7, 12)), json({{"contents", ""}}));
    for (const auto& [name, entry] : servers(port)) EXPECT_NE(entry["state"], "running") << name;
    EXPECT_TRUE(stack.server->handlers().lspServers->running().empty());

    post(port, "/api/workspace/trust", {{"trust", true}});
    auto before = servers(port);
    EXPECT_EQ(before["clangd"]["state"], "ready");
    EXPECT_EQ(before["typescript-language-server"]["state"], "ready");
    EXPECT_EQ(before["gopls"]["state"], "not_applicable");
    EXPECT_EQ(before["pyright"],
              json({{"name", "pyright"}, {"languages", {"python"}}, {"state", "not_installed"},
                    {"install_hint", "npm install -g pyright"}}));

    // The first open of each kind of file starts its server; two run side by side.
    EXPECT_EQ(post(port, "/api/lsp/open", {{"path", cpp.file}, {"text", cpp.text}}), json({{"ok", true}}));
    EXPECT_EQ(post(port, "/api/lsp/open", {{"path", ts.file}, {"text", ts.text}}), json({{"ok", true}}));
    EXPECT_EQ(post(port, "/api/lsp/open", {{"path", py.file}, {"text", py.text}}), json({{"ok", false}}));
    auto after = servers(port);
    EXPECT_EQ(after["clangd"]["state"], "running");
    EXPECT_EQ(after["typescript-language-server"]["state"], "running");
    EXPECT_EQ(stack.server->handlers().lspServers->running().size(), 2u);

    for (const auto* p : {&cpp, &ts}) {
        json hover;
        EXPECT_TRUE(eventually([&] {
            hover = post(port, "/api/lsp/hover", at(p->file, 7, p == &cpp ? 13 : 11));
            return hover["contents"].get<std::string>().find("hello") != std::string::npos;
        }, 30s)) << p->file << ": " << hover;
    }
    EXPECT_EQ(post(port, "/api/lsp/hover", at(py.file, 9, 13)), json({{"contents", ""}}));
    // Capabilities decide: clangd organizes no imports.
    EXPECT_EQ(post(port, "/api/lsp/organize-imports", {{"path", cpp.file}}),
              json({{"edits", json::array()}, {"error", "not supported by clangd"}}));

    // A rename through the TypeScript server is written to the disk and the server is told.
    json rename = at(ts.file, 7, 11);
    rename["new_name"] = "greet";
    json applied = post(port, "/api/lsp/rename/apply", rename);
    EXPECT_EQ(applied["written"], json::array({ts.file})) << applied;
    EXPECT_NE(read_file(ts.root + "/" + ts.file)->find("g.greet(1) + g.greet(2)"), std::string::npos);

    // A save reaches the file's server: the error shows, and the fix clears it.
    post(port, "/api/workspace/file", {{"path", cpp.file}, {"content", cpp.broken}}, "PUT");
    EXPECT_TRUE(eventually([&] { return get(port, "/api/lsp/diagnostics")["files"].contains(cpp.file); }, 20s));
    post(port, "/api/workspace/file", {{"path", cpp.file}, {"content", cpp.text}}, "PUT");
    EXPECT_TRUE(eventually([&] { return !get(port, "/api/lsp/diagnostics")["files"].contains(cpp.file); }, 20s));

    // Taking the trust back stops them.
    post(port, "/api/workspace/trust", {{"trust", false}});
    EXPECT_TRUE(eventually([&] { return stack.server->handlers().lspServers->running().empty(); }));
}

}  // namespace
}  // namespace kw::testing
