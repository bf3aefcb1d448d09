// The workspace file tools (read_file, write_file, apply_patch, grep_workspace, list_dir)
// register here, between the built-ins and git. Every path they take goes through the
// workspace file system, which confines it to the open folder (links included), hides
// denied names and caps sizes; the tools add no checks of their own beyond their
// parameters.

#include <memory>

#include <re2/re2.h>

#include "base/strings.h"
#include "tools/builtins.h"
#include "tools/params.h"
#include "workspace/fs.h"

namespace kw::tools {

namespace {

constexpr int kGrepLimit = 50;

// "^" + the glob with '*' as ".*" (across folders too), '.' as "\.", '?' as "." and every
// other character as it is, so other expression characters keep their meaning + "$".
std::string globToRegex(std::string_view glob) {
    std::string re = "^";
    for (char c : glob) {
        switch (c) {
            case '*': re += ".*"; break;
            case '.': re += "\\."; break;
            case '?': re += '.'; break;
            default: re += c;
        }
    }
    return re + "$";
}

// matchGlob for one tool call: the glob is lowered and compiled once, each path lowered.
// "*.ext" is an ending at any depth; anything else is the expression of globToRegex over
// the whole path, and a glob that makes no valid expression matches nothing.
class matchGlob {
public:
    explicit matchGlob(const std::string& glob) : glob_(to_lower(glob)) {
        if (glob_.size() >= 2 && glob_.starts_with("*.")) {
            suffix_ = glob_.substr(1);
            return;
        }
        RE2::Options opts;
        opts.set_log_errors(false);
        re_ = std::make_unique<RE2>(globToRegex(glob_), opts);
    }

    bool operator()(const std::string& path) {
        lowered_ = to_lower(path);
        if (!re_) return lowered_.ends_with(suffix_);
        return re_->ok() && RE2::FullMatch(lowered_, *re_);
    }

private:
    std::string glob_;
    std::string suffix_;
    std::unique_ptr<RE2> re_;
    std::string lowered_;
};

ToolFunc readFileTool(workspace::FS* fs) {
    return [fs](const Ctx&, const Params& p) -> Result<ToolResult> {
        std::string path = string_param(p, "path");
        if (path.empty()) return failed("missing path");
        int start = int_param(p, "start_line").value_or(0);
        int end = int_param(p, "end_line").value_or(0);
        auto text = start <= 0 ? fs->Read(path) : fs->ReadLines(path, start, end);
        if (!text) return failed(text.error().message());
        return succeeded(std::move(*text));
    };
}

ToolFunc writeFileTool(workspace::FS* fs) {
    return [fs](const Ctx&, const Params& p) -> Result<ToolResult> {
        std::string path = string_param(p, "path");
        if (path.empty()) return failed("missing path");
        std::string content = string_param(p, "content");
        if (Status st = fs->Write(path, content); !st) return failed(st.error().message());
        return succeeded("wrote " + path + " (" + std::to_string(content.size()) + " bytes)");
    };
}

ToolFunc applyPatchTool(workspace::FS* fs) {
    return [fs](const Ctx&, const Params& p) -> Result<ToolResult> {
        std::string path = string_param(p, "path");
        std::string old_text = string_param(p, "old");
        if (path.empty() || old_text.empty()) return failed("path and old required");
        auto content = fs->Read(path);
        if (!content) return failed(content.error().message());
        size_t at = content->find(old_text);
        if (at == std::string::npos) return failed("old text not found in file");
        content->replace(at, old_text.size(), string_param(p, "new"));
        if (Status st = fs->Write(path, *content); !st) return failed(st.error().message());
        return succeeded("patched " + path);
    };
}

ToolFunc grepWorkspaceTool(workspace::FS* fs) {
    return [fs](const Ctx&, const Params& p) -> Result<ToolResult> {
        std::string pattern = string_param(p, "pattern");
        if (pattern.empty()) return failed("missing pattern");
        std::string glob = string_param(p, "glob");
        workspace::FS::PathFilter want;
        if (!glob.empty()) want = [m = std::make_shared<matchGlob>(glob)](const std::string& path) { return (*m)(path); };
        auto found = fs->SearchFiles(pattern, true, want, kGrepLimit);
        if (!found) return failed(found.error().message());
        if (found->empty()) return succeeded("no matches");
        std::string out;
        for (const auto& m : *found) {
            if (!out.empty()) out += '\n';
            out += m.path + ":" + std::to_string(m.line) + ":" + m.content;
        }
        return succeeded(std::move(out));
    };
}

ToolFunc listDirTool(workspace::FS* fs) {
    return [fs](const Ctx&, const Params& p) -> Result<ToolResult> {
        auto entries = fs->Tree(string_param(p, "path"));
        if (!entries) return failed(entries.error().message());
        std::string out;
        for (const auto& e : *entries) out += e.path + (e.is_dir ? " (dir)\n" : " (file)\n");
        return succeeded(std::move(out));
    };
}

}  // namespace

void RegisterWorkspaceTools(Registry& reg, workspace::FS* fs) {
    if (!fs) return;
    reg.Register("read_file",
                 "Read a file from the workspace. Params: path (string), start_line (int, optional), end_line (int, "
                 "optional)",
                 readFileTool(fs));
    reg.Register("write_file", "Write/replace a file in the workspace. Params: path (string), content (string)",
                 writeFileTool(fs));
    reg.Register("apply_patch", "Apply a search-replace patch. Params: path (string), old (string), new (string)",
                 applyPatchTool(fs));
    reg.Register("grep_workspace",
                 "Search file contents in the workspace. Params: pattern (string), glob (string, optional e.g. *.go)",
                 grepWorkspaceTool(fs));
    reg.Register("list_dir", "List directory entries. Params: path (string, optional)", listDirTool(fs));
}

}  // namespace kw::tools
