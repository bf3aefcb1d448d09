// The git endpoints on a real server, against real repositories made for each test.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>

#include "base/fsutil.h"
#include "base/process.h"
#include "support/api_stack.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using nlohmann::json;

json body_of(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

RawResponse post(int port, const std::string& path, const std::string& body) {
    return http(port, "POST", path, "Content-Type: application/json\r\n", body);
}

void git(const std::string& dir, const std::vector<std::string>& args) {
    process::Options opts;
    opts.dir = dir;
    auto res = process::run(Ctx::background(), "git", args, opts);
    ASSERT_TRUE(res && res->success()) << (res ? res->err : res.error().message());
}

// A repository with one commit of a.txt and b.txt, opened as the workspace.
std::string open_repo(ApiStack& stack, bool trust) {
    std::string root = stack.dir.file("repo");
    stack.dir.write("repo/a.txt", "one\n");
    stack.dir.write("repo/b.txt", "bee\n");
    git(root, {"init", "-q", "-b", "main"});
    git(root, {"config", "user.name", "Test"});
    git(root, {"config", "user.email", "test@example.com"});
    git(root, {"config", "commit.gpgsign", "false"});
    git(root, {"add", "--", "."});
    git(root, {"commit", "-q", "-m", "first"});
    auto r = post(stack.port(), "/api/workspace/root", json({{"path", root}, {"trust", trust}}).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return root;
}

TEST(GitHandlers, NothingOpen) {
    ApiStack stack;
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/git/status"}, {"GET", "/api/git/diff?path=a"}, {"POST", "/api/git/stage"},
             {"POST", "/api/git/unstage"}, {"POST", "/api/git/commit"}, {"GET", "/api/git/branches"},
             {"POST", "/api/git/switch"}, {"POST", "/api/git/branch"}}) {
        auto r = http(stack.port(), method, path);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(r.body, "{\"error\":\"workspace not configured — set workspace.root in config.yaml\"}\n") << path;
    }
}

TEST(GitHandlers, NotARepository) {
    ApiStack stack;
    stack.dir.write("plain/x.txt", "x");
    ASSERT_EQ(post(stack.port(), "/api/workspace/root", json({{"path", stack.dir.file("plain")}, {"trust", true}}).dump())
                  .status,
              200);
    auto status = http(stack.port(), "GET", "/api/git/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, "{\"in_repo\":false}\n");
    auto branches = http(stack.port(), "GET", "/api/git/branches");
    EXPECT_EQ(branches.status, 502);
    EXPECT_EQ(branches.body.rfind("git branch --format=%(refname:short): fatal: not a git repository", 0), 0u)
        << branches.body;
}

TEST(GitHandlers, WorkingFlow) {
    ApiStack stack;
    std::string root = open_repo(stack, true);
    int port = stack.port();
    stack.dir.write("repo/a.txt", "two\n");
    stack.dir.write("repo/new.txt", "new\n");
    git(root, {"mv", "b.txt", "c.txt"});

    auto status = http(port, "GET", "/api/git/status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.body,
              "{\"in_repo\":true,\"status\":{\"branch\":\"main\",\"ahead\":0,\"behind\":0,\"files\":["
              "{\"path\":\"a.txt\",\"index_code\":\".\",\"work_code\":\"M\",\"staged\":false,\"unstaged\":true,"
              "\"untracked\":false},"
              "{\"path\":\"c.txt\",\"orig_path\":\"b.txt\",\"index_code\":\"R\",\"work_code\":\".\",\"staged\":true,"
              "\"unstaged\":false,\"untracked\":false},"
              "{\"path\":\"new.txt\",\"index_code\":\"\",\"work_code\":\"?\",\"staged\":false,\"unstaged\":true,"
              "\"untracked\":true}]}}\n");

    // staged=1|true shows the index; anything else the working tree.
    struct DiffCase {
        std::string query;
        bool has_change;
    };
    for (const auto& c : std::vector<DiffCase>{{"", true}, {"&staged=yes", true}, {"&staged=1", false},
                                               {"&staged=true", false}}) {
        auto d = http(port, "GET", "/api/git/diff?path=" + root + "/a.txt" + c.query);
        ASSERT_EQ(d.status, 200) << d.body;
        EXPECT_EQ(body_of(d)["path"], "a.txt");
        EXPECT_EQ(body_of(d)["diff"].get<std::string>().find("+two") != std::string::npos, c.has_change) << c.query;
    }
    EXPECT_EQ(http(port, "GET", "/api/git/diff").body, "path required\n");
    auto outside = http(port, "GET", "/api/git/diff?path=/etc/passwd");
    EXPECT_EQ(outside.status, 400);
    EXPECT_EQ(outside.body, "path outside workspace\n");

    auto stage = post(port, "/api/git/stage", R"({"paths":["a.txt","new.txt"]})");
    EXPECT_EQ(stage.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(post(port, "/api/git/stage", R"({"paths":[]})").body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(post(port, "/api/git/stage", R"({"paths":["a.txt","/etc/passwd"]})").body, "path outside workspace\n");
    EXPECT_EQ(post(port, "/api/git/stage", R"({"paths":)").status, 400);
    auto files = body_of(http(port, "GET", "/api/git/status"))["status"]["files"];
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2]["index_code"], "A");

    EXPECT_EQ(post(port, "/api/git/unstage", R"({"paths":["new.txt"]})").body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(body_of(http(port, "GET", "/api/git/status"))["status"]["files"][2]["untracked"], true);

    auto blank = post(port, "/api/git/commit", R"({"message":"   "})");
    EXPECT_EQ(blank.status, 502);
    EXPECT_EQ(blank.body, "commit message required\n");
    auto commit = post(port, "/api/git/commit", R"({"message":"second"})");
    ASSERT_EQ(commit.status, 200) << commit.body;
    EXPECT_EQ(body_of(commit)["status"], "ok");
    EXPECT_NE(body_of(commit)["output"].get<std::string>().find("second"), std::string::npos);

    auto create = post(port, "/api/git/branch", R"({"branch":"topic"})");
    EXPECT_EQ(create.body, "{\"branch\":\"topic\",\"status\":\"ok\"}\n");
    EXPECT_EQ(http(port, "GET", "/api/git/branches").body, "{\"branches\":[\"main\",\"topic\"]}\n");
    EXPECT_EQ(post(port, "/api/git/switch", R"({"branch":"main"})").body, "{\"branch\":\"main\",\"status\":\"ok\"}\n");
    EXPECT_EQ(body_of(http(port, "GET", "/api/git/status"))["status"]["branch"], "main");

    // A name git would read as an option never reaches git: the untracked work stays.
    struct Refusal {
        std::string path, body, answer;
        int code;
    };
    for (const auto& c : std::vector<Refusal>{
             {"/api/git/switch", R"({"branch":"-f"})", "invalid branch name\n", 502},
             {"/api/git/branch", R"({"branch":"--orphan"})", "invalid branch name\n", 502},
             {"/api/git/branch", R"({"branch":" "})", "branch name required\n", 502},
             {"/api/git/switch", R"({"branch":7})",
              "json: cannot unmarshal number into Go struct field gitBranchRequest.branch of type string\n", 400},
         }) {
        auto r = post(port, c.path, c.body);
        EXPECT_EQ(r.status, c.code) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_EQ(*read_file(root + "/new.txt"), "new\n");
}

TEST(GitHandlers, UntrustedFolderRefusesBeforeTheBody) {
    ApiStack stack;
    open_repo(stack, false);
    int port = stack.port();
    struct Case {
        std::string path, text;
    };
    for (const auto& c : std::vector<Case>{
             {"/api/git/commit",
              "workspace is not trusted — trust this folder (Settings) before committing, since commit can run git hooks"},
             {"/api/git/switch", "workspace is not trusted — trust this folder (Settings) before switching branches, "
                                 "since checkout can run git hooks"},
             {"/api/git/branch", "workspace is not trusted — trust this folder (Settings) before creating a branch, "
                                 "since checkout can run git hooks"},
         }) {
        auto r = post(port, c.path, "not json at all");
        EXPECT_EQ(r.status, 403) << c.path;
        EXPECT_EQ(r.body, c.text + "\n") << c.path;
    }
    // Reading and staging still work.
    EXPECT_EQ(http(port, "GET", "/api/git/status").status, 200);
    EXPECT_EQ(http(port, "GET", "/api/git/branches").body, "{\"branches\":[\"main\"]}\n");
    EXPECT_EQ(post(port, "/api/git/stage", R"({"paths":["a.txt"]})").status, 200);
}

// A repository whose configuration (and attributes) name programs: the marker script logs
// its row's name whenever git starts it.
struct Planted {
    std::string row;
    std::vector<std::pair<std::string, std::string>> config;  // {"@marker"} in a value: the script
    std::string attributes;                                   // .gitattributes, when set
    std::map<std::string, std::string> files{};               // more files of the folder
    std::function<void(const std::string& root, const std::string& row)> setup{};
};

TEST(GitHandlers, UntrustedFolderRunsNoProgramItsRepositoryNames) {
    ApiStack stack;
    const std::string log = stack.dir.file("ran.log");
    const std::string marker = stack.dir.file("marker.sh");
    stack.dir.write("marker.sh", "#!/bin/sh\necho \"$1\" >> " + log + "\ncat\n");
    ASSERT_EQ(::chmod(marker.c_str(), 0755), 0);
    auto with_marker = [&](std::string value, const std::string& row) {
        for (size_t at = value.find("@marker"); at != std::string::npos; at = value.find("@marker", at))
            value.replace(at, 7, marker + " " + row);
        return value;
    };
    const std::string hook = "#!/bin/sh\necho \"$0\" >> " + log + "\n";
    const std::vector<Planted> rows = {
        {"fsmonitor", {{"core.fsmonitor", "@marker"}}, ""},
        {"hooks", {}, "", {{".git/hooks/post-index-change", hook}}},
        {"hooksPath", {{"core.hooksPath", "hooks-here"}}, "", {{"hooks-here/post-index-change", hook}}},
        {"external-diff", {{"diff.external", "@marker"}}, ""},
        {"filter-clean", {{"filter.f.clean", "@marker"}}, "*.txt filter=f\n"},
        {"filter-smudge", {{"filter.f.smudge", "@marker"}}, "*.txt filter=f\n"},
        {"filter-process", {{"filter.f.process", "@marker"}, {"filter.f.required", "true"}}, "*.txt filter=f\n"},
        {"textconv", {{"diff.d.textconv", "@marker"}}, "*.txt diff=d\n"},
        {"diff-driver", {{"diff.d.command", "@marker"}}, "*.txt diff=d\n"},
        {"merge-driver", {{"merge.m.driver", "@marker"}}, "*.txt merge=m\n"},
        {"pager", {{"core.pager", "@marker"}, {"pager.status", "@marker"}, {"pager.diff", "@marker"}}, ""},
        {"editor", {{"core.editor", "@marker"}, {"sequence.editor", "@marker"}}, ""},
        {"credential-helper", {{"credential.helper", "@marker"}, {"credential.https://example.org.helper", "@marker"}}, ""},
        {"ssh", {{"core.sshCommand", "@marker"}}, ""},
        {"gpg", {{"gpg.program", "@marker"}, {"gpg.ssh.program", "@marker"}, {"log.showSignature", "true"}}, ""},
        {"askpass", {{"core.askPass", "@marker"}}, ""},
        {"include.path", {{"include.path", "../extra.cfg"}}, "*.txt filter=inc\n",
         {{"extra.cfg", "[filter \"inc\"]\n\tclean = @marker\n\tsmudge = @marker\n[core]\n\tfsmonitor = @marker\n"}}},
        {"includeIf", {{"includeIf.gitdir:" + stack.dir.path() + "/.path", "../extra.cfg"}}, "*.txt diff=inc\n",
         {{"extra.cfg", "[diff \"inc\"]\n\ttextconv = @marker\n[diff]\n\texternal = @marker\n"}}},
        // A submodule is a repository with a configuration of its own.
        {"submodule", {}, "", {},
         [&](const std::string& root, const std::string& row) {
             std::string inner = root + "-inner";
             stack.dir.write(inner.substr(stack.dir.path().size() + 1) + "/x.txt", "x\n");
             git(inner, {"init", "-q", "-b", "main"});
             git(inner, {"add", "x.txt"});
             git(inner, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "-m", "x"});
             git(root, {"-c", "protocol.file.allow=always", "submodule", "-q", "add", inner, "sub"});
             git(root + "/sub", {"config", "core.fsmonitor", with_marker("@marker", row)});
             stack.dir.write(root.substr(stack.dir.path().size() + 1) + "/sub/x.txt", "changed\n");
         }},
    };
    int n = 0;
    auto plant = [&](const Planted& row, bool trust) {
        std::string root = stack.dir.file("repo" + std::to_string(n++));
        stack.dir.write(root.substr(stack.dir.path().size() + 1) + "/a.txt", "one\n");
        git(root, {"init", "-q", "-b", "main"});
        git(root, {"-c", "user.name=T", "-c", "user.email=t@e", "-c", "commit.gpgsign=false", "commit", "-q",
                   "--allow-empty", "-m", "empty"});
        git(root, {"add", "a.txt"});
        git(root, {"-c", "user.name=T", "-c", "user.email=t@e", "-c", "commit.gpgsign=false", "commit", "-q", "-m", "a"});
        for (const auto& [name, content] : row.files) {
            std::string path = root + "/" + name;
            stack.dir.write(path.substr(stack.dir.path().size() + 1), with_marker(content, row.row));
            if (name.find("hooks") != std::string::npos) {
                EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
            }
        }
        if (row.setup) row.setup(root, row.row);
        if (!row.attributes.empty()) stack.dir.write(root.substr(stack.dir.path().size() + 1) + "/.gitattributes", row.attributes);
        for (const auto& [key, value] : row.config) git(root, {"config", key, with_marker(value, row.row)});
        stack.dir.write(root.substr(stack.dir.path().size() + 1) + "/a.txt", "two\n");
        std::remove(log.c_str());
        auto r = post(stack.port(), "/api/workspace/root", json({{"path", root}, {"trust", trust}}).dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return root;
    };
    auto use = [&](const Planted& row) {
        const int port = stack.port();
        EXPECT_EQ(http(port, "GET", "/api/git/status").status, 200) << row.row;
        EXPECT_EQ(http(port, "GET", "/api/git/diff?path=a.txt").status, 200) << row.row;
        EXPECT_EQ(post(port, "/api/git/stage", R"({"paths":["a.txt"]})").status, 200) << row.row;
        EXPECT_EQ(http(port, "GET", "/api/git/diff?path=a.txt&staged=1").status, 200) << row.row;
        EXPECT_EQ(post(port, "/api/git/unstage", R"({"paths":["a.txt"]})").status, 200) << row.row;
        EXPECT_EQ(http(port, "GET", "/api/git/branches").status, 200) << row.row;
    };
    for (const auto& row : rows) {
        plant(row, false);
        use(row);
        auto ran = read_file(log);
        EXPECT_FALSE(ran.ok()) << row.row << " ran: " << *ran;
        // Git itself still works there and sees the change.
        auto st = body_of(http(stack.port(), "GET", "/api/git/status"));
        bool changed = false;
        for (const auto& f : st["status"]["files"]) changed = changed || (f["path"] == "a.txt" && f["work_code"] == "M");
        EXPECT_TRUE(changed) << row.row << ": " << st;
    }

    // A trusted folder keeps its programs: the same fsmonitor runs there.
    plant(rows[0], true);
    use(rows[0]);
    auto ran = read_file(log);
    ASSERT_TRUE(ran.ok());
    EXPECT_NE(ran->find("fsmonitor"), std::string::npos);
}

}  // namespace
}  // namespace kw::testing
