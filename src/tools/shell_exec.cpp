// shell_exec: one command through sh, bounded in time and in what it may print.

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/process.h"
#include "base/strings.h"
#include "tools/builtins.h"
#include "tools/params.h"

namespace kw::tools {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr int kDefaultMaxOutput = 65536;

// Standard output, then standard error under its own heading, each marked when cut.
std::string compose(const process::Outcome& o) {
    std::string text;
    if (!o.out.empty()) {
        text = o.out;
        if (o.out_truncated) text += "\n... [output truncated]";
    }
    if (!o.err.empty()) {
        if (!text.empty()) text += "\n--- stderr ---\n";
        text += o.err;
        if (o.err_truncated) text += "\n... [stderr truncated]";
    }
    return text;
}

}  // namespace

ToolFunc shell_exec_tool(const ShellConfig& settings) {
    ShellConfig cfg = settings;
    if (cfg.Timeout <= std::chrono::milliseconds::zero()) cfg.Timeout = kDefaultTimeout;
    if (cfg.MaxOutput <= 0) cfg.MaxOutput = kDefaultMaxOutput;
    if (cfg.WorkingDir.empty()) cfg.WorkingDir = "/tmp";

    return [cfg](const Ctx& ctx, const Params& p) -> Result<ToolResult> {
        std::string command = string_param(p, "command");
        if (command.empty()) return failed("missing 'command' parameter");

        // The policy looks at a normalised copy; the command itself runs as given.
        std::string norm = to_lower(trim_space(command));
        for (const auto& entry : cfg.DenyList)
            if (norm.find(to_lower(entry)) != std::string::npos)
                return failed("command blocked by policy: contains " + quote(entry));
        if (!cfg.AllowList.empty()) {
            auto words = fields(norm);
            std::string word = words.empty() ? "" : std::string(words[0]);
            bool allowed = false;
            for (const auto& entry : cfg.AllowList) allowed = allowed || to_lower(entry) == word;
            if (!allowed) return failed("command " + quote(word) + " not in allow list");
        }

        process::Options opts;
        std::string cwd = string_param(p, "cwd");
        opts.dir = cwd.empty() ? cfg.WorkingDir : cwd;
        opts.max_out = static_cast<size_t>(cfg.MaxOutput);
        opts.max_err = static_cast<size_t>(cfg.MaxOutput / 2);

        // The command and everything it starts share one process group, which the runner
        // kills as a whole when this context ends, by time-out or because the caller left.
        Ctx run_ctx = ctx.with_timeout(cfg.Timeout);
        CancelOnExit release(run_ctx);
        auto start = Clock::now();
        auto res = process::run(run_ctx, "sh", {"-c", command}, opts);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (!res) {
            if (run_ctx.err() == Ctx::kDeadlineExceeded)
                return failed("command timed out after " + format_duration(cfg.Timeout));
            return failed(res.error().message());
        }
        std::string text = compose(*res);
        if (text.empty()) text = "(no output)";
        ToolResult r;
        r.success = res->exit_code == 0 && res->signal == 0;
        r.output = fmt::format("[exit {}, {}ms]\n{}", res->exit_code, ms, text);
        return r;
    };
}

}  // namespace kw::tools
