// The server table, and the client against the real clangd, typescript-language-server and
// pyright on one small project each (gopls has its own suite in client_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>

#include "lsp/client.h"
#include "lsp/edits.h"
#include "lsp/servers.h"
#include "support/eventually.h"
#include "support/language_servers.h"

namespace kw::lsp {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Evaluated during static initialization, before main runs a test. The test against the real
// servers asserts the result first.
const bool kServerPath = testing::use_language_server_path();

// The deadline counts from the call, so a polling lambda that calls this each time gives every
// attempt its full time.
Ctx within(std::chrono::milliseconds d) { return Ctx::background().with_timeout(d); }

// Looks up a built-in server and returns a copy the test may change. An unknown name records a
// failure and yields an empty spec, because the ASSERT macros cannot be used in a function that
// returns a value.
ServerSpec spec_named(const std::string& name) {
    for (const auto& s : default_servers())
        if (s.name == name) return s;
    ADD_FAILURE() << "no server " << name;
    return {};
}

TEST(LspServers, LanguagesAndTable) {
    // Names such as go.mod are matched whole, other files by their last extension alone:
    // "a.go.txt" is not Go. A plain .h counts as C++.
    const std::pair<const char*, const char*> languages[] = {
        {"a/b.go", "go"},       {"go.mod", "go.mod"},     {"x/go.work", "go.work"}, {"a.c", "c"},
        {"a/b.cc", "cpp"},      {"a.hpp", "cpp"},         {"a.h", "cpp"},           {"a.ts", "typescript"},
        {"a.tsx", "typescriptreact"}, {"a.mjs", "javascript"}, {"a.py", "python"},  {"src/main.rs", "rust"},
        {"README", ""},         {"notes.txt", ""},        {"a.go.txt", ""},
    };
    for (const auto& [path, want] : languages) EXPECT_EQ(language_of(path), want) << path;

    auto table = default_servers();
    const std::pair<const char*, const char*> serving[] = {
        {"go", "gopls"}, {"cpp", "clangd"}, {"c", "clangd"}, {"javascript", "typescript-language-server"},
        {"python", "pyright"}, {"rust", "rust-analyzer"},
    };
    for (const auto& [language, name] : serving) {
        const ServerSpec* s = server_for_language(table, language);
        // Must stop here when nothing is found, since the next line dereferences the pointer.
        ASSERT_TRUE(s) << language;
        EXPECT_EQ(s->name, name);
    }
    EXPECT_FALSE(server_for_language(table, ""));
    EXPECT_EQ(language_of("A.java"), "java");
    // Java is recognized as a language but no built-in server takes it, until the merge below adds
    // one.
    EXPECT_FALSE(server_for_language(table, "java"));

    // An override keeps what it leaves out; a new entry comes after the built-in ones.
    ServerSpec clangd, jdtls;
    // Entries are matched by name. This one sets no languages and no install hint, so the merged
    // entry must take both from the table.
    clangd.name = "clangd";
    clangd.command = "/opt/clangd-19";
    clangd.args = {"--log=error"};
    jdtls.name = "jdtls";
    jdtls.command = "jdtls";
    jdtls.languages = {"java"};
    jdtls.markers = {"pom.xml"};
    auto merged = merge_servers(table, {clangd, jdtls});
    // One entry replaces its namesake and one is appended, so two additions make the table only
    // one longer.
    ASSERT_EQ(merged.size(), table.size() + 1);
    // Index 1 is clangd's place in the built-in table, and an override must leave it there. A
    // change to the table's order has to be carried over here.
    EXPECT_EQ(merged[1].command, "/opt/clangd-19");
    EXPECT_EQ(merged[1].args, std::vector<std::string>{"--log=error"});
    EXPECT_EQ(merged[1].languages, (std::vector<std::string>{"c", "cpp"}));
    EXPECT_EQ(merged[1].install_hint, "apt-get install clangd");
    EXPECT_EQ(server_for_language(merged, "java")->name, "jdtls");

    testing::TempDir dir;
    dir.write("rs/Cargo.toml", "[package]\n");
    dir.write("plain/notes.txt", "");
    // Without a language the folder is judged by its marker files, here Cargo.toml.
    EXPECT_TRUE(applies_to(spec_named("rust-analyzer"), dir.file("rs")));
    EXPECT_FALSE(applies_to(spec_named("rust-analyzer"), dir.file("plain")));
    // Any Python or C file makes a folder theirs; a TypeScript file needs its project file.
    EXPECT_TRUE(applies_to(spec_named("pyright"), dir.file("plain"), "python"));
    EXPECT_TRUE(applies_to(spec_named("clangd"), dir.file("plain"), "c"));
    EXPECT_FALSE(applies_to(spec_named("typescript-language-server"), dir.file("plain"), "typescript"));
    // An empty folder path is refused even for a language that needs no marker.
    EXPECT_FALSE(applies_to(spec_named("pyright"), "", "python"));
}

// The hint uses the server's name, not the command that was tried: the message says clangd
// although "kw-no-such-clangd" was looked up. Status keeps the same message after the failed
// start.
TEST(LspServers, MissingServerGivesItsInstallHint) {
    testing::TempDir dir;
    ServerSpec spec = spec_named("clangd");
    spec.command = "kw-no-such-clangd";
    Client c(spec);
    const std::string hint = "clangd not found on PATH — install it with: apt-get install clangd";
    auto st = c.Start(dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), hint);
    EXPECT_EQ(c.Status(), std::make_pair(false, hint));
}


// Where `needle` starts in the first line holding `line_text`.
Position where(const std::string& text, const std::string& line_text, const std::string& needle) {
    size_t line_start = text.rfind('\n', text.find(line_text));
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    // The search begins where `line_text` matched, so an earlier `needle` on the same line is
    // passed over.
    size_t at = text.find(needle, text.find(line_text));
    return {static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(line_start), '\n')),
            static_cast<int>(at - line_start)};
}

// The same walk through every feature for each server, on its project.
TEST(LspServers, RealServersAnswerTheQueries) {
    ASSERT_TRUE(kServerPath);
    // What differs between the servers. `write` creates the project and returns its root, its main
    // file, the correct text and a broken variant.
    struct Case {
        const char* server;
        testing::LanguageProject (*write)(const testing::TempDir&, const std::string&);
        std::string unformatted_from, unformatted_to;  // "" when the server does not format
        bool organizes_imports;
    };
    // The first string is the start of a line in the project's text, the second the same code with
    // extra spaces that formatting has to remove.
    const Case cases[] = {
        {"clangd", testing::write_cpp_project, "    return g.hello(1)", "    return   g.hello(1)", false},
        {"typescript-language-server", testing::write_ts_project, "  return g.hello(1)", "  return    g.hello(1)", true},
        {"pyright", testing::write_py_project, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        testing::TempDir dir;
        testing::LanguageProject p = c.write(dir, "proj");
        Client client(spec_named(c.server));
        ASSERT_TRUE(client.Start(p.root)) << client.Status().second;
        // A single budget shared by the requests below, except hover, which sets a new limit for
        // each attempt.
        Ctx ctx = within(30s);
        ASSERT_TRUE(client.DidOpen(ctx, p.file, p.text));

        Position call = where(p.text, "g.hello(1)", "hello");
        std::string hover;
        // A server may answer before it has read the project; the answer comes once it has.
        ASSERT_TRUE(eventually([&] {
            auto h = client.Hover(within(10s), p.file, call);
            // Keeps the last answer or error, so a timeout shows what the server said.
            hover = h ? *h : h.error().message();
            return hover.find("hello") != std::string::npos;
        }, 30s)) << hover;

        auto def = client.singleLocationRequest(ctx, "textDocument/definition", p.file, call);
        // There are two ways to have no location: the request failed, or it succeeded and found
        // nothing. The message tells them apart.
        ASSERT_TRUE(def && *def) << (def ? "none" : def.error().message());
        EXPECT_EQ((*def)->path, p.file);
        // where() takes the first line holding "hello(", so the project must declare the method
        // above its first call.
        EXPECT_EQ((*def)->line, where(p.text, "hello(", "hello").line);

        auto refs = client.References(ctx, p.file, call, true);
        ASSERT_TRUE(refs) << refs.error().message();
        // The declaration and the two calls, g.hello(1) and g.hello(2).
        EXPECT_EQ(refs->size(), 3u);

        auto rename = client.Rename(ctx, p.file, call, "greet");
        ASSERT_TRUE(rename) << rename.error().message();
        ASSERT_EQ(rename->size(), 1u);
        EXPECT_EQ((*rename)[0].path, p.file);
        // Applied to a copy in memory. The server is not told, so the later steps still work on
        // the original names.
        std::string renamed = ApplyTextEdits(p.text, (*rename)[0].edits);
        EXPECT_NE(renamed.find("g.greet(1) + g.greet(2)"), std::string::npos) << renamed;

        auto symbols = client.DocumentSymbol(ctx, p.file);
        ASSERT_TRUE(symbols) << symbols.error().message();
        std::vector<std::string> names;
        for (const auto& s : *symbols) names.push_back(s.name);
        // Only these names are required; a server may list more.
        for (const char* want : {"Greeter", "hello", "use"})
            EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

        if (c.unformatted_from.empty()) {
            auto format = client.FormatDocument(ctx, p.file);
            ASSERT_FALSE(format);
            EXPECT_EQ(format.error().message(), std::string("not supported by ") + c.server);
        } else {
            std::string messy = p.text;
            messy.replace(messy.find(c.unformatted_from), c.unformatted_from.size(), c.unformatted_to);
            // The server formats the text it was last sent, and its edits refer to positions in
            // that text, so they have to be applied to `messy` and not to p.text.
            ASSERT_TRUE(client.DidChange(ctx, p.file, messy));
            auto format = client.FormatDocument(ctx, p.file);
            ASSERT_TRUE(format) << format.error().message();
            std::string formatted = ApplyTextEdits(messy, *format);
            EXPECT_EQ(formatted.find(c.unformatted_to), std::string::npos) << formatted;
            EXPECT_NE(formatted.find("g.hello(1) + g.hello(2);"), std::string::npos) << formatted;
        }
        auto imports = client.OrganizeImports(ctx, p.file);
        if (c.organizes_imports)
            EXPECT_TRUE(imports) << imports.error().message();
        else
            EXPECT_EQ(imports ? "" : imports.error().message(), std::string("not supported by ") + c.server);

        // A type error is reported once the text has it, and cleared by the fix.
        ASSERT_TRUE(client.DidChange(ctx, p.file, p.broken));
        // Diagnostics come from the server on its own schedule, not as the reply to DidChange, so
        // both their arrival and their removal are polled for.
        EXPECT_TRUE(eventually([&] { return client.Diagnostics().count(p.file) > 0; }, 20s));
        ASSERT_TRUE(client.DidChange(ctx, p.file, p.text));
        EXPECT_TRUE(eventually([&] { return client.Diagnostics().count(p.file) == 0; }, 20s));
    }
}

}  // namespace
}  // namespace kw::lsp
