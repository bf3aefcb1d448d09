// Skills and workspace hooks through the API, on a real workspace folder and a real shell.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "hooks/runner.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json body_of(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

RawResponse send(int port, const std::string& method, const std::string& path, const json& body) {
    return http(port, method, path, "Content-Type: application/json\r\n", body.dump());
}

// A stack with the folder `proj` open, trusted or not.
struct OpenFolder {
    explicit OpenFolder(bool trusted) {
        stack.dir.write("proj/README.md", "readme\n");
        root = stack.dir.file("proj");
        auto r = send(stack.port(), "POST", "/api/workspace/root", {{"path", root}, {"trust", trusted}});
        EXPECT_EQ(r.status, 200) << r.body;
    }
    std::string read(const std::string& rel) const {
        auto t = kw::read_file(root + "/" + rel);
        return t ? *t : "<missing>";
    }
    RawResponse save(const std::string& path, const std::string& content) {
        return send(stack.port(), "PUT", "/api/workspace/file", {{"path", path}, {"content", content}});
    }
    void hooks(const json& list) { stack.dir.write("proj/.kilnworth/hooks.json", list.dump()); }
    void wait_idle() { stack.server->handlers().hookRunner->WaitIdle(); }

    ApiStack stack;
    std::string root;
};

bool process_gone(int pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Skills, SavedUnderSafeSlugsAndListed) {
    OpenFolder ws(false);
    int port = ws.stack.port();
    struct Case {
        std::string name;
        std::string slug;  // a regular expression
    };
    const std::vector<Case> cases = {
        {"Refactor The Parser!", "refactor-the-parser"},
        {"../../etc/passwd", "etc-passwd"},
        {"  ..\\..\\x  ", "x"},
        {"!!! ... ///", "skill-[0-9]+"},
        {"Ünïcode ñame", "n-code-ame"},
        {"evil\n---\nname: injected", "evil-name-injected"},
    };
    for (const auto& c : cases) {
        auto r = send(port, "POST", "/api/skills", {{"name", c.name}, {"task", "t"}});
        ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
        json b = body_of(r);
        EXPECT_TRUE(std::regex_match(b["slug"].get<std::string>(), std::regex(c.slug))) << b;
        EXPECT_EQ(b["path"], ".kilnworth/skills/" + b["slug"].get<std::string>() + ".md");
    }
    // Nothing landed outside the skills folder.
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ws.root))
        if (e.is_regular_file()) files++;
    EXPECT_EQ(files, cases.size() + 1);  // and README.md
    EXPECT_EQ(ws.read("etc/passwd"), "<missing>");

    // Saving under the same name replaces the file, with the front matter and sections.
    auto again = send(port, "POST", "/api/skills",
                      {{"name", "Refactor The Parser!"},
                       {"description", "two\nlines"},
                       {"task", "  split the lexer  "},
                       {"steps", {{{"label", "read"}, {"status", "done"}}, {{"label", "edit"}, {"status", "done"}}}},
                       {"edited_files", {"src/lexer.go"}}});
    ASSERT_EQ(again.status, 201);
    std::string text = ws.read(".kilnworth/skills/refactor-the-parser.md");
    EXPECT_TRUE(std::regex_match(
        text, std::regex("---\nname: Refactor The Parser!\ndescription: two lines\nsaved_at: "
                         "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\n---\n\n"
                         "# Refactor The Parser!\n\ntwo\nlines\n\n## Original task\n\nsplit the lexer\n\n"
                         "## Steps taken\n\n1\\. read\n2\\. edit\n\n## Files touched\n\n- `src/lexer.go`\n\n")))
        << text;

    ws.stack.dir.write("proj/.kilnworth/skills/plain.md", "no front matter\n");
    ws.stack.dir.write("proj/.kilnworth/skills/notes.txt", "skipped");
    ws.stack.dir.write("proj/.kilnworth/skills/folder.md/inner.md", "skipped");
    auto list = body_of(http(port, "GET", "/api/skills"));
    std::vector<std::string> names;
    for (const auto& s : list) names.push_back(s["name"]);
    ASSERT_EQ(names.size(), cases.size() + 1);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const auto& s : list) {
        if (s["slug"] == "plain") {
            EXPECT_EQ(s, json({{"slug", "plain"}, {"path", ".kilnworth/skills/plain.md"}, {"name", "plain"},
                               {"description", ""}, {"template", "no front matter\n"}}));
        } else if (s["slug"] == "evil-name-injected") {
            EXPECT_EQ(s["name"], "evil --- name: injected");
        } else if (s["slug"] == "refactor-the-parser") {
            EXPECT_EQ(s["description"], "two lines");
        }
    }

    EXPECT_EQ(send(port, "POST", "/api/skills", {{"name", "  "}}).body, "name required\n");
    send(port, "POST", "/api/workspace/close", json::object());
    EXPECT_EQ(send(port, "POST", "/api/skills", {{"name", "x"}}).status, 503);
    EXPECT_EQ(http(port, "GET", "/api/skills").body, "[]\n");
}

TEST(Hooks, FormatterRunsAfterTheSaveInATrustedWorkspace) {
    OpenFolder ws(true);
    ws.hooks({{{"event", "on_file_save"}, {"command", "sed -i 's/  */ /g' \"$FILE_PATH\""}},
              {{"event", "on_other"}, {"command", "touch other-ran"}}});
    auto r = ws.save("src/a.txt", "a    b     c\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(eventually([&] { return ws.read("src/a.txt") == "a b c\n"; })) << ws.read("src/a.txt");
    ws.wait_idle();
    EXPECT_EQ(ws.read("other-ran"), "<missing>");
}

TEST(Hooks, NothingRunsInAnUntrustedWorkspace) {
    OpenFolder ws(false);
    ws.hooks({{{"event", "on_file_save"}, {"command", "touch hook-ran"}}});
    EXPECT_EQ(ws.save("a.txt", "x").status, 200);
    ws.wait_idle();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ws.read("hook-ran"), "<missing>");
}

TEST(Hooks, AHookPastItsLimitIsKilledWithItsGroup) {
    LogCapture logs;
    OpenFolder ws(true);
    ws.hooks({{{"event", "on_file_save"}, {"command", "sleep 1000 & echo $! > bg.pid; echo going >&2; wait"}, {"timeout_seconds", 1}}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ws.save("a.txt", "x").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // the save did not wait
    ASSERT_TRUE(eventually([&] { return logs.text().find("exited -1: going") != std::string::npos; }, 10s)) << logs.text();
    EXPECT_NE(logs.text().find("hooks: on_file_save (sleep 1000 & echo $! > bg.pid; echo going >&2; wait) exited -1: going"),
              std::string::npos);
    int pid = std::stoi(ws.read("bg.pid"));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(Hooks, ABurstOfSavesRunsBoundedHooksAndShutdownStopsThem) {
    LogCapture logs;
    int sleeper = 0;
    {
        OpenFolder ws(true);
        ws.hooks({{{"event", "on_file_save"},
                   {"command", "touch run.$$; ls run.* | wc -l >> counts; sleep 0.2; rm run.$$"}}});
        for (int i = 0; i < 40; ++i) EXPECT_EQ(ws.save("f" + std::to_string(i) + ".txt", "x").status, 200);
        ws.wait_idle();
        std::string counts = ws.read("counts");
        int runs = 0, most = 0;
        for (size_t p = 0; p < counts.size();) {
            size_t nl = counts.find('\n', p);
            most = std::max(most, std::stoi(counts.substr(p, nl - p)));
            ++runs;
            p = nl + 1;
        }
        EXPECT_LE(most, static_cast<int>(hooks::Runner::kWorkers));
        EXPECT_LE(runs, static_cast<int>(hooks::Runner::kWorkers + hooks::Runner::kMaxPending));
        EXPECT_GE(runs, 2);
        EXPECT_NE(logs.text().find("pending runs, skipped on_file_save"), std::string::npos);

        // A hook still running at shutdown is ended with the server, not left behind.
        ws.hooks({{{"event", "on_file_save"}, {"command", "echo $$ > sleeper.pid; exec sleep 1000"}, {"timeout_seconds", 600}}});
        ws.save("last.txt", "x");
        ASSERT_TRUE(eventually([&] { return ws.read("sleeper.pid").ends_with("\n"); }));
        sleeper = std::stoi(ws.read("sleeper.pid"));
    }
    EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }, 2s));
}

}  // namespace
}  // namespace kw::testing
