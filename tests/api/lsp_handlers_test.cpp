// The language server endpoints on a real server inside the process, with the real gopls.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "lsp/client.h"
#include "lsp/edits.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/go_module.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const bool kGoEnv = use_go_test_env();

json body_of(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

json post(int port, const std::string& path, const json& body, const std::string& method = "POST") {
    auto r = http(port, method, path, "Content-Type: application/json\r\n", body.dump());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return body_of(r);
}

json get(int port, const std::string& path) { return body_of(http(port, "GET", path)); }

// gopls's part of the status (every other server is listed under `servers`).
json go_status(int port) {
    json st = get(port, "/api/lsp/status");
    if (st.is_object()) st.erase("servers");
    return st;
}

bool lsp_running(int port) { return go_status(port) == json({{"running", true}}); }

bool pid_gone(int pid) { return ::kill(pid, 0) != 0; }

json at(const std::string& path, int line, int character) {
    return {{"path", path}, {"line", line}, {"character", character}};
}

TEST(LspHandlers, NeutralAnswersUntilATrustedGoFolderIsOpen) {
    ASSERT_TRUE(kGoEnv);
    ApiStack stack;
    int port = stack.port();
    json nothing_open = at("a.go", 0, 0);
    nothing_open["new_name"] = "B";
    auto closed = http(port, "POST", "/api/lsp/rename/apply", "", nothing_open.dump());
    EXPECT_EQ(closed.status, 503);
    EXPECT_EQ(closed.body, "workspace not configured\n");

    std::string mod = write_go_module(stack.dir, "mod");
    stack.dir.write("plain/main.go", "package main\n");
    post(port, "/api/workspace/root", {{"path", stack.dir.file("plain")}, {"trust", true}});  // no go.mod
    post(port, "/api/workspace/root", {{"path", mod}, {"trust", false}});                    // not trusted
    std::this_thread::sleep_for(300ms);  // what the background task would have done by now
    EXPECT_EQ(go_status(port), json({{"running", false}}));

    const std::vector<std::pair<std::string, json>> neutral = {
        {"/api/lsp/hover", {{"contents", ""}}},
        {"/api/lsp/definition", json::object()},
        {"/api/lsp/declaration", json::object()},
        {"/api/lsp/type-definition", json::object()},
        {"/api/lsp/references", {{"references", json::array()}}},
        {"/api/lsp/rename/preview", {{"files", json::array()}}},
        {"/api/lsp/rename/apply", {{"files", json::array()}, {"written", json::array()}}},
        {"/api/lsp/code-actions", {{"actions", json::array()}}},
        {"/api/lsp/organize-imports", {{"edits", json::array()}}},
        {"/api/lsp/format", {{"edits", json::array()}}},
        {"/api/lsp/open", {{"ok", false}}},
        {"/api/lsp/change", {{"ok", false}}},
    };
    for (const auto& [path, want] : neutral) {
        json body = at("greet.go", 12, 6);
        body["new_name"] = "X";
        EXPECT_EQ(post(port, path, body), want) << path;
    }
    EXPECT_EQ(get(port, "/api/lsp/symbols?path=greet.go"), json({{"symbols", json::array()}}));
    EXPECT_EQ(http(port, "GET", "/api/lsp/diagnostics").body, "{\"files\":{}}\n");

    const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {"/api/lsp/rename/preview", at("greet.go", 1, 1).dump(), "new_name required\n"},
        {"/api/lsp/format", "{}", "path required\n"},
        {"/api/lsp/organize-imports", "{\"path\":\"\"}", "path required\n"},
        {"/api/lsp/hover", "{\"line\":\"one\"}",
         "json: cannot unmarshal string into Go struct field lspPositionRequest.line of type int\n"},
        {"/api/lsp/code-actions", "{\"diagnostics\":[{\"message\":5}]}",
         "json: cannot unmarshal number into Go struct field Diagnostic.message of type string\n"},
        {"/api/lsp/open", "nope", "invalid character 'o' in literal null (expecting 'u')\n"},
    };
    for (const auto& [path, body, want] : refused) {
        auto r = http(port, "POST", path, "Content-Type: application/json\r\n", body);
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.body, want) << path;
    }
    EXPECT_EQ(http(port, "GET", "/api/lsp/symbols").body, "path required\n");

    // Trust starts the server; taking it back stops it, and a stop is no error.
    post(port, "/api/workspace/trust", {{"trust", true}});
    ASSERT_TRUE(eventually([&] { return lsp_running(port); }, 20s)) << http(port, "GET", "/api/lsp/status").body;
    int pid = stack.server->handlers().lspGopls->pid();
    post(port, "/api/workspace/trust", {{"trust", false}});
    EXPECT_TRUE(eventually([&] { return go_status(port) == json({{"running", false}}); }));
    EXPECT_TRUE(eventually([&] { return pid_gone(pid); }));
}

TEST(LspHandlers, GoFeaturesOverHttp) {
    ApiStack stack;
    int port = stack.port();
    std::string root = write_go_module(stack.dir, "mod");
    post(port, "/api/workspace/root", {{"path", root}, {"trust", true}});
    ASSERT_TRUE(eventually([&] { return lsp_running(port); }, 20s)) << http(port, "GET", "/api/lsp/status").body;
    const std::string greet = *read_file(root + "/greet.go");

    // A save with a type error is diagnosed; the fix clears it.
    std::string broken = greet;
    broken.replace(broken.find("\treturn x\n"), 10, "\treturn 1\n");
    post(port, "/api/workspace/file", {{"path", "greet.go"}, {"content", broken}}, "PUT");
    json diags;
    ASSERT_TRUE(eventually([&] { return !(diags = get(port, "/api/lsp/diagnostics")["files"]["greet.go"]).is_null(); }, 10s));
    EXPECT_NE(diags.dump().find(
                  R"({"character":8,"end_character":9,"end_line":15,"line":15,"message":"cannot use 1 (untyped int constant) as string value in return statement","severity":1,"source":"compiler"})"),
              std::string::npos)
        << diags;
    post(port, "/api/workspace/file", {{"path", "greet.go"}, {"content", greet}}, "PUT");
    EXPECT_TRUE(eventually([&] { return get(port, "/api/lsp/diagnostics") == json({{"files", json::object()}}); }, 10s));

    // Positions are UTF-16: the call of Hello comes after an emoji of two units.
    auto hover = post(port, "/api/lsp/hover", at("greet.go", 14, 19));
    EXPECT_NE(hover["contents"].get<std::string>().find("func (*Greeter).Hello(who string) string"), std::string::npos)
        << hover;
    json hello = {{"path", "greet.go"}, {"line", 8}, {"character", 18}};
    EXPECT_EQ(post(port, "/api/lsp/definition", at("greet.go", 14, 19)), hello);
    EXPECT_EQ(post(port, "/api/lsp/declaration", at("greet.go", 14, 19)), hello);
    EXPECT_EQ(post(port, "/api/lsp/type-definition", at("greet.go", 13, 1)),
              json({{"path", "greet.go"}, {"line", 3}, {"character", 5}}));
    json refs = at("greet.go", 12, 6);
    refs["include_declaration"] = true;
    EXPECT_EQ(post(port, "/api/lsp/references", refs)["references"],
              json::parse(R"([{"path":"greet.go","line":12,"character":5},{"path":"use.go","line":2,"character":28}])"));
    auto symbols = get(port, "/api/lsp/symbols?path=greet.go")["symbols"];
    ASSERT_EQ(symbols.size(), 4u) << symbols;
    EXPECT_EQ(symbols[2], json::parse(R"({"name":"Hello","kind":6,"container_name":"Greeter","line":8,"character":0,
        "end_line":10,"end_character":1,"selection_line":8,"selection_character":18})"));
    auto format = post(port, "/api/lsp/format", {{"path", "greet.go"}})["edits"];
    EXPECT_EQ(format, json::parse(R"([{"start_line":14,"start_character":10,"end_line":14,"end_character":12,"new_text":"\n\t"}])"));

    // Imports, and a definition in the standard library: outside the workspace, no target.
    std::string imports = "package greet\n\nimport \"unicode\"\n\nfunc Up() int { return utf8.RuneLen('x') }\n";
    post(port, "/api/workspace/file", {{"path", "imports.go"}, {"content", imports}}, "PUT");
    std::vector<lsp::TextEdit> organize;
    auto organized = post(port, "/api/lsp/organize-imports", {{"path", "imports.go"}});
    for (const auto& e : organized["edits"])
        organize.push_back({e["start_line"], e["start_character"], e["end_line"], e["end_character"], e["new_text"]});
    imports = lsp::ApplyTextEdits(imports, organize);
    EXPECT_EQ(imports, "package greet\n\nimport \"unicode/utf8\"\n\nfunc Up() int { return utf8.RuneLen('x') }\n")
        << organized;
    post(port, "/api/workspace/file", {{"path", "imports.go"}, {"content", imports}}, "PUT");
    EXPECT_EQ(post(port, "/api/lsp/definition", at("imports.go", 4, 29)), json::object());

    // A quick fix for a diagnostic exactly as the diagnostics endpoint gave it.
    std::string redeclared = greet;
    redeclared.replace(redeclared.find("\treturn x\n"), 10, "\tx := 2\n\treturn x\n");
    ASSERT_TRUE(post(port, "/api/lsp/change", {{"path", "greet.go"}, {"text", redeclared}})["ok"]);
    json analyzer;
    ASSERT_TRUE(eventually([&] {
        json files = get(port, "/api/lsp/diagnostics")["files"];
        for (const auto& d : files["greet.go"])
            if (d.value("source", "") == "nonewvars") analyzer = d;
        return !analyzer.is_null();
    }, 10s)) << http(port, "GET", "/api/lsp/diagnostics").body;
    auto actions = post(port, "/api/lsp/code-actions",
                        {{"path", "greet.go"}, {"start_line", analyzer["line"]}, {"start_character", analyzer["character"]},
                         {"end_line", analyzer["end_line"]}, {"end_character", analyzer["end_character"]},
                         {"diagnostics", json::array({analyzer})}})["actions"];
    ASSERT_EQ(actions.size(), 1u) << actions;
    EXPECT_EQ(actions[0]["title"], "Change ':=' to '='");
    EXPECT_EQ(actions[0]["edits"][0]["path"], "greet.go");
    ASSERT_TRUE(post(port, "/api/lsp/change", {{"path", "greet.go"}, {"text", greet}})["ok"]);

    // Rename: the preview changes nothing, the apply writes the file, UTF-16 positions and all.
    json rename = at("greet.go", 14, 19);
    rename["new_name"] = "Greet";
    auto preview = post(port, "/api/lsp/rename/preview", rename);
    ASSERT_EQ(preview["files"].size(), 1u) << preview;
    EXPECT_EQ(*read_file(root + "/greet.go"), greet);
    auto applied = post(port, "/api/lsp/rename/apply", rename);
    EXPECT_EQ(applied["written"], json::array({"greet.go"})) << applied;
    std::string renamed = *read_file(root + "/greet.go");
    EXPECT_NE(renamed.find("func (g *Greeter) Greet(who string) string {"), std::string::npos) << renamed;
    EXPECT_NE(renamed.find("\ts := \"😀\"; x := g.Greet(s)\n"), std::string::npos) << renamed;

    // A replace across two Go files reaches the server before the replace answers.
    auto replaced = post(port, "/api/workspace/replace/apply", {{"pattern", "\\bUse\\(\\)"}, {"replacement", "Run()"}});
    EXPECT_EQ(replaced["files"].size(), 2u) << replaced;
    auto& client = *stack.server->handlers().lspGopls;
    EXPECT_TRUE(client.IsOpen("greet.go") && client.IsOpen("use.go"));
    EXPECT_EQ(post(port, "/api/lsp/definition", at("use.go", 2, 29)),
              json({{"path", "greet.go"}, {"line", 12}, {"character", 5}}));

    // A renamed file is found under its new name (and not twice); a deleted one is gone.
    post(port, "/api/workspace/rename", {{"from", "greet.go"}, {"to", "greeting.go"}});
    EXPECT_FALSE(client.IsOpen("greet.go"));
    EXPECT_TRUE(eventually([&] {
        return post(port, "/api/lsp/definition", at("use.go", 2, 29)) ==
               json({{"path", "greeting.go"}, {"line", 12}, {"character", 5}});
    }, 10s));
    post(port, "/api/workspace/delete", {{"path", "greeting.go"}});
    EXPECT_TRUE(eventually([&] {
        auto use = get(port, "/api/lsp/diagnostics")["files"]["use.go"];
        return use.is_array() && use.dump().find("Run") != std::string::npos;
    }, 10s)) << http(port, "GET", "/api/lsp/diagnostics").body;
}

TEST(LspHandlers, FollowsTheOpenFolder) {
    ApiStack stack;
    int port = stack.port();
    std::string one = write_go_module(stack.dir, "one");
    std::string two = write_go_module(stack.dir, "two");
    auto& client = *stack.server->handlers().lspGopls;
    post(port, "/api/workspace/root", {{"path", one}, {"trust", true}});
    ASSERT_TRUE(eventually([&] { return lsp_running(port) && client.Root() == one; }, 20s));
    int first = client.pid();

    post(port, "/api/workspace/root", {{"path", two}, {"trust", true}});
    ASSERT_TRUE(eventually([&] { return lsp_running(port) && client.Root() == two; }, 20s));
    EXPECT_TRUE(pid_gone(first));
    int second = client.pid();
    EXPECT_NE(second, first);
    EXPECT_EQ(post(port, "/api/lsp/definition", at("use.go", 2, 29)),
              json({{"path", "greet.go"}, {"line", 12}, {"character", 5}}));

    post(port, "/api/workspace/close", json::object());
    EXPECT_TRUE(eventually([&] { return go_status(port) == json({{"running", false}}); }));
    EXPECT_TRUE(eventually([&] { return pid_gone(second); }));
}

TEST(LspHandlers, RenameApplyStopsAtTheFileItCannotWrite) {
    config::Config cfg;
    cfg.workspace.max_file_bytes = 200;
    ApiStack stack(cfg);
    int port = stack.port();
    stack.dir.write("m/go.mod", "module example.com/m\n\ngo 1.19\n");
    stack.dir.write("m/a.go", "package m\n\nfunc F() int { return 1 }\n");
    std::string b = "package m\n\nvar B = F()\n// ";
    b += std::string(200 - b.size() - 1, 'x') + "\n";  // at the limit: the longer name no longer fits
    stack.dir.write("m/b.go", b);
    stack.dir.write("m/c.go", "package m\n\nvar C = F()\n");
    post(port, "/api/workspace/root", {{"path", stack.dir.file("m")}, {"trust", true}});
    ASSERT_TRUE(eventually([&] { return lsp_running(port); }, 20s)) << http(port, "GET", "/api/lsp/status").body;

    json rename = at("a.go", 2, 5);
    rename["new_name"] = "Longer";
    auto res = post(port, "/api/lsp/rename/apply", rename);
    ASSERT_EQ(res["files"].size(), 3u) << res;
    // Files are written in the server's order up to the one that fails; those stay written.
    json written = json::array();
    for (const auto& f : res["files"]) {
        if (f["path"] == "b.go") break;
        written.push_back(f["path"]);
    }
    EXPECT_EQ(res["written"], written);
    EXPECT_EQ(res["error"], "write b.go: content exceeds max size (200 bytes)");
    for (const auto& p : written)
        EXPECT_NE(read_file(stack.dir.file("m/" + p.get<std::string>()))->find("Longer"), std::string::npos);
    EXPECT_EQ(*read_file(stack.dir.file("m/b.go")), b);
}

}  // namespace
}  // namespace kw::testing
