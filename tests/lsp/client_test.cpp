// The client against the real gopls, and against a few small shell scripts that stand in
// for a server that misbehaves in ways gopls cannot be made to.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/fsutil.h"
#include "lsp/client.h"
#include "lsp/edits.h"
#include "support/eventually.h"
#include "support/go_module.h"
#include "support/log_capture.h"

namespace kw::lsp {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

const bool kGoEnv = testing::use_go_test_env();

bool process_gone(int pid) {
    // Gone, or a zombie that is not ours (init reaps it).
    FILE* st = ::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!st) return true;
    char state = 0;
    int ppid = 0;
    bool zombie_of_other = ::fscanf(st, "%*d (%*[^)]) %c %d", &state, &ppid) == 2 && state == 'Z' && ppid != ::getpid();
    ::fclose(st);
    return zombie_of_other;
}

// SIGSTOP, and wait until every thread of the process has really stopped.
void stop_process(int pid) {
    ::kill(pid, SIGSTOP);
    eventually([&] {
        for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            FILE* st = ::fopen((t.path() / "stat").c_str(), "r");
            char state = 0;
            bool read = st && ::fscanf(st, "%*d (%*[^)]) %c", &state) == 1;
            if (st) ::fclose(st);
            if (read && state != 'T' && state != 't') return false;
        }
        return true;
    });
}

Ctx within(std::chrono::milliseconds d) { return Ctx::background().with_timeout(d); }

std::string greet_text(const testing::TempDir& dir) { return *read_file(dir.file("mod/greet.go")); }

TEST(LspClient, RealGoplsAnswersTheQueries) {
    ASSERT_TRUE(kGoEnv);
    testing::TempDir dir;
    std::string root = testing::write_go_module(dir, "mod");
    Client c;
    EXPECT_EQ(c.Status(), std::make_pair(false, std::string()));
    EXPECT_EQ(c.Hover(within(1s), "greet.go", {0, 0}).error().message(), "lsp: not running");
    ASSERT_TRUE(c.Start(root).ok()) << c.Status().second;
    EXPECT_EQ(c.Status(), std::make_pair(true, std::string()));
    EXPECT_EQ(c.Start(root).error().message(), "lsp: already running (root " + root + ")");

    Ctx ctx = within(20s);
    ASSERT_TRUE(c.DidOpen(ctx, "greet.go", greet_text(dir)).ok());
    // The call of Hello sits after an emoji, which counts two UTF-16 units.
    auto hover = c.Hover(ctx, "greet.go", {14, 19});
    ASSERT_TRUE(hover) << hover.error().message();
    EXPECT_NE(hover->find("func (*Greeter).Hello(who string) string"), std::string::npos) << *hover;

    auto def = c.singleLocationRequest(ctx, "textDocument/definition", "greet.go", {14, 19});
    ASSERT_TRUE(def && *def) << (def ? "none" : def.error().message());
    EXPECT_EQ((*def)->to_json().dump(), R"({"path":"greet.go","line":8,"character":18})");
    // This gopls does not know textDocument/declaration (-32601): the definition answers.
    auto decl = c.Declaration(ctx, "greet.go", {14, 19});
    ASSERT_TRUE(decl && *decl) << (decl ? "none" : decl.error().message());
    EXPECT_EQ((*decl)->line, 8);
    auto type = c.singleLocationRequest(ctx, "textDocument/typeDefinition", "greet.go", {13, 1});
    ASSERT_TRUE(type && *type) << (type ? "none" : type.error().message());
    EXPECT_EQ((*type)->to_json().dump(), R"({"path":"greet.go","line":3,"character":5})");

    auto refs = c.References(ctx, "greet.go", {12, 6}, true);  // Use
    ASSERT_TRUE(refs) << refs.error().message();
    ASSERT_EQ(refs->size(), 2u);
    EXPECT_EQ((*refs)[0].to_json().dump(), R"({"path":"greet.go","line":12,"character":5})");
    EXPECT_EQ((*refs)[1].to_json().dump(), R"({"path":"use.go","line":2,"character":28})");

    auto renamed = c.Rename(ctx, "greet.go", {14, 19}, "Greet");
    ASSERT_TRUE(renamed) << renamed.error().message();
    ASSERT_EQ(renamed->size(), 1u);
    std::string after = ApplyTextEdits(greet_text(dir), (*renamed)[0].edits);
    EXPECT_NE(after.find("func (g *Greeter) Greet(who string)"), std::string::npos) << after;
    EXPECT_NE(after.find("\ts := \"😀\"; x := g.Greet(s)\n"), std::string::npos) << after;

    auto symbols = c.DocumentSymbol(ctx, "greet.go");
    ASSERT_TRUE(symbols) << symbols.error().message();
    std::vector<std::string> names;
    for (const auto& s : *symbols) names.push_back(s.name + "/" + s.container_name);
    EXPECT_EQ(names, (std::vector<std::string>{"Greeter/", "Name/Greeter", "Hello/Greeter", "Use/"}));

    // gofmt puts the two statements after the emoji on lines of their own.
    auto format = c.FormatDocument(ctx, "greet.go");
    ASSERT_TRUE(format) << format.error().message();
    EXPECT_NE(ApplyTextEdits(greet_text(dir), *format).find("\ts := \"😀\"\n\tx := g.Hello(s)\n"), std::string::npos);

    // An unused import goes; a missing one comes.
    std::string imports = "package greet\n\nimport \"unicode\"\n\nfunc Up() int { return utf8.RuneLen('x') }\n";
    dir.write("mod/imports.go", imports);
    ASSERT_TRUE(c.DidOpen(ctx, "imports.go", imports).ok());
    auto organized = c.OrganizeImports(ctx, "imports.go");
    ASSERT_TRUE(organized) << organized.error().message();
    EXPECT_EQ(ApplyTextEdits(imports, *organized),
              "package greet\n\nimport \"unicode/utf8\"\n\nfunc Up() int { return utf8.RuneLen('x') }\n");

    // A type error is published, and goes once fixed; its quick fix needs the checker's name.
    std::string broken = greet_text(dir);
    broken.replace(broken.find("\treturn x\n"), 10, "\tx := 2\n\treturn x\n");
    ASSERT_TRUE(c.DidChange(ctx, "greet.go", broken).ok());
    ASSERT_TRUE(eventually([&] { return c.Diagnostics().count("greet.go") > 0; }, 10s));
    Diagnostic analyzer;
    auto published = c.Diagnostics();
    for (const auto& d : published["greet.go"])
        if (d.source == "nonewvars") analyzer = d;
    ASSERT_EQ(analyzer.message, "no new variables on left side of :=");
    auto fixes = c.CodeActions(ctx, "greet.go", {analyzer.line, analyzer.character},
                               {analyzer.end_line, analyzer.end_character}, {analyzer});
    ASSERT_TRUE(fixes) << fixes.error().message();
    ASSERT_EQ(fixes->size(), 1u);
    EXPECT_EQ((*fixes)[0].title, "Change ':=' to '='");
    std::string fixed = ApplyTextEdits(broken, (*fixes)[0].edits[0].edits);
    EXPECT_NE(fixed.find("\tx = 2\n"), std::string::npos);
    ASSERT_TRUE(c.SyncFile(ctx, "greet.go", greet_text(dir)).ok());
    EXPECT_TRUE(eventually([&] { return c.Diagnostics().count("greet.go") == 0; }, 10s));

    int pid = c.pid();
    c.Stop();
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(c.Status(), std::make_pair(false, std::string()));  // a stop is no error
}

TEST(LspClient, ServerThatStallsOrDies) {
    testing::TempDir dir;
    std::string root = testing::write_go_module(dir, "mod");
    Client c;
    ASSERT_TRUE(c.Start(root).ok()) << c.Status().second;
    ASSERT_TRUE(c.Hover(within(20s), "greet.go", {12, 6}));
    int pid = c.pid();

    // A server that does not answer holds a request only as long as its context.
    stop_process(pid);
    auto late = c.Hover(within(200ms), "greet.go", {12, 6});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "context deadline exceeded");
    // Its answer arrives after the caller left; it is dropped and the next request is served.
    ::kill(pid, SIGCONT);
    auto next = c.Hover(within(10s), "greet.go", {12, 6});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_NE(next->find("func Use() string"), std::string::npos);

    // A server that dies fails the requests waiting on it at once.
    stop_process(pid);
    auto waiting = std::async(std::launch::async, [&] { return c.Hover(within(30s), "greet.go", {12, 6}); });
    std::this_thread::sleep_for(100ms);
    auto killed_at = std::chrono::steady_clock::now();
    ::kill(pid, SIGKILL);
    auto failed = waiting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 5s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "lsp: gopls process exited before responding to textDocument/hover");
    EXPECT_TRUE(eventually([&] { return c.Status() == std::make_pair(false, std::string("gopls exited: signal: killed")); }));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(c.Hover(within(1s), "greet.go", {12, 6}).error().message(), "lsp: not running");

    // It can be started again.
    ASSERT_TRUE(c.Start(root).ok()) << c.Status().second;
    EXPECT_EQ(c.Status(), std::make_pair(true, std::string()));
}

TEST(LspClient, RestartReapsTheOldServerFirst) {
    testing::TempDir dir;
    std::string first = testing::write_go_module(dir, "one");
    std::string second = testing::write_go_module(dir, "two");
    Client c;
    ASSERT_TRUE(c.Start(first).ok()) << c.Status().second;
    int old_pid = c.pid();
    ASSERT_TRUE(c.DidOpen(within(5s), "greet.go", "package greet\nfunc broken( {\n").ok());
    ASSERT_TRUE(eventually([&] { return !c.Diagnostics().empty(); }, 10s));

    ASSERT_TRUE(c.Restart(second).ok()) << c.Status().second;
    EXPECT_TRUE(process_gone(old_pid));  // reaped before the new one started
    EXPECT_NE(c.pid(), old_pid);
    EXPECT_EQ(c.Root(), second);
    EXPECT_TRUE(c.Diagnostics().empty());
    EXPECT_FALSE(c.IsOpen("greet.go"));
    auto def = c.singleLocationRequest(within(20s), "textDocument/definition", "use.go", {2, 29});
    ASSERT_TRUE(def && *def) << (def ? "none" : def.error().message());
    EXPECT_EQ((*def)->path, "greet.go");
}

TEST(LspClient, MissingServer) {
    testing::TempDir dir;
    Client c("kw-no-such-gopls");
    const std::string hint = "gopls not found on PATH — install it with: go install golang.org/x/tools/gopls@latest";
    auto st = c.Start(dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), hint);
    EXPECT_EQ(c.Status(), std::make_pair(false, hint));
    EXPECT_EQ(c.pid(), -1);
}

// Stand-ins that read the first byte of the handshake before they answer it.
TEST(LspClient, MisbehavingServers) {
    const std::string answer = R"(printf 'Content-Length: 36\r\n\r\n{"jsonrpc":"2.0","id":1,"result":{}}')";
    struct Case {
        const char* name;
        std::string script;
        std::string start_error;   // empty: the start succeeds
        std::string status_error;  // what the status ends up saying
        std::string logged;
    };
    const Case cases[] = {
        {"bad framing stops the client", R"(head -c 1 >/dev/null; printf 'Content-Length: abc\r\n\r\n{}'; sleep 30)",
         "gopls initialize: lsp: gopls process exited before responding to initialize",
         "gopls initialize: lsp: gopls process exited before responding to initialize",
         "lsp: read error: lsp: bad Content-Length \"abc\": strconv.Atoi: parsing \"abc\": invalid syntax"},
        {"a body that is not JSON", R"(head -c 1 >/dev/null; printf 'Content-Length: 3\r\n\r\nabc'; sleep 30)",
         "gopls initialize: lsp: gopls process exited before responding to initialize",
         "gopls initialize: lsp: gopls process exited before responding to initialize",
         "lsp: read error: lsp: decode message: invalid character 'a' looking for beginning of value"},
        {"an answer to an unknown id is dropped, errors are logged, an exit is reported",
         R"(head -c 1 >/dev/null; printf 'Content-Length: 37\r\n\r\n{"jsonrpc":"2.0","id":99,"result":{}}'; )" +
             answer + R"(; echo 'panic: boom' >&2; sleep 0.5; exit 3)",
         "", "gopls exited: exit status 3", "gopls: panic: boom"},
        {"an end of output mid-message", R"(head -c 1 >/dev/null; printf 'Content-Length: 50\r\n\r\n{"jsonrpc"'; exec 1>&-; sleep 30)",
         "gopls initialize: lsp: gopls process exited before responding to initialize",
         "gopls initialize: lsp: gopls process exited before responding to initialize", ""},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        dir.write("gopls", "#!/bin/sh\n" + c.script + "\n");
        ::chmod(dir.file("gopls").c_str(), 0755);
        testing::LogCapture log;
        Client client(dir.file("gopls"));
        auto started_at = std::chrono::steady_clock::now();
        Status st = client.Start(dir.path());
        EXPECT_LT(std::chrono::steady_clock::now() - started_at, 5s) << c.name;
        EXPECT_EQ(st ? "" : st.error().message(), c.start_error) << c.name;
        EXPECT_TRUE(eventually([&] { return client.Status() == std::make_pair(false, c.status_error); }))
            << c.name << ": " << client.Status().second;
        if (!c.logged.empty()) {
            EXPECT_TRUE(eventually([&] { return log.text().find(c.logged) != std::string::npos; }))
                << c.name << log.text();
        }
    }
}

}  // namespace
}  // namespace kw::lsp
