// The agent's turn prompt, its wrap-up prompt, and the reading of the model's answer.

#include "agent/internal.h"
#include "base/json_untrusted.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kw::agent {

namespace {

constexpr const char* kHead =
    "You are a coding agent. Respond with JSON only:\n"
    "{\"thought\":\"brief reasoning about what to do next and why, based on what you've observed so far\","
    "\"done\":false,\"summary\":\"\",\"tools\":[{\"name\":\"read_file\",\"params\":{\"path\":\"web/code.html\"}}]}\n"
    "\"thought\" is required on every turn, even a one-line one — think before you act, not after. Set "
    "\"done\":true with a summary when the task is complete and no more tools are needed.\n";

constexpr const char* kRulesHead =
    "Rules, in order:\n"
    "1. Read before you write: call read_file on a path before write_file/apply_patch touches it, so your edit is "
    "grounded in the file's real current content, not a guess.\n"
    "2. Use relative paths only.\n"
    "3. After making a change intended to fix something (a bug, a failing behavior, a broken build), verify it "
    "before declaring done: ";
constexpr const char* kVerifyTrusted =
    "re-run the relevant check via shell_exec (build/test/lint — whatever actually exercises the change) and read "
    "its real output";
constexpr const char* kVerifyUntrusted =
    "re-read the changed file with read_file and confirm the edit actually landed as intended (shell_exec/git_commit "
    "aren't available in an untrusted workspace, so this is the verification you have)";
constexpr const char* kRulesTail =
    ". Don't claim something is fixed on the strength of the edit alone.\n"
    "4. Self-correct on tool errors: if a tool call fails or returns unexpected output, say so in your next "
    "\"thought\" and adjust — don't repeat the identical call expecting a different result, and don't paper over an "
    "error by declaring \"done\" anyway.\n";

constexpr const char* kDelegation =
    "delegate_subtask: params {\"query\":\"a focused research/investigation question\",\"context\":\"optional extra "
    "context\"}. Runs an isolated, READ-ONLY sub-agent (no write_file/apply_patch/shell_exec/git_commit) that returns "
    "its findings as plain text. Use it to investigate a self-contained sub-question (e.g. \"find every caller of X "
    "and summarize how each uses it\") without spending your own turns on exploratory back-and-forth — you still need "
    "to act on its findings yourself afterward, since it cannot write anything.\n";

// Go's decoding of one key: absent and null leave the zero value, another type fails.
bool take_string(const nlohmann::json& obj, const char* key, std::string* out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

bool decode_plan(const nlohmann::json& v, planResponse* out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    planResponse p;
    if (!take_string(v, "thought", &p.thought) || !take_string(v, "summary", &p.summary)) return false;
    if (auto it = v.find("done"); it != v.end() && !it->is_null()) {
        if (!it->is_boolean()) return false;
        p.done = it->get<bool>();
    }
    if (auto it = v.find("tools"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return false;
        for (const auto& t : *it) {
            planCall call;
            if (t.is_null()) {
                p.tools.push_back(std::move(call));
                continue;
            }
            if (!t.is_object() || !take_string(t, "name", &call.name)) return false;
            if (auto pi = t.find("params"); pi != t.end() && !pi->is_null()) {
                if (!pi->is_object()) return false;
                call.params = *pi;
            }
            p.tools.push_back(std::move(call));
        }
    }
    *out = std::move(p);
    return true;
}

// The answer is the model's: its size and nesting are judged before a document is built,
// since the parameters of every call are copied on.
bool decode_text(std::string_view text, planResponse* out) {
    auto v = json::parse_untrusted(text);
    return v && decode_plan(*v, out);
}

}  // namespace

std::string cut(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    return std::string(prefix_bytes(text, max)) + "…";
}

std::string normalizePath(const std::string& path) {
    std::string p = trim_space(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.starts_with('/')) p.erase(0, 1);
    return p;
}

Result<planResponse> parsePlan(const std::string& answer) {
    std::string text = trim_space(answer);
    planResponse plan;
    size_t end = text.size();
    while (end > 0) {
        size_t start = text.rfind('\n', end - 1);
        size_t from = start == std::string::npos ? 0 : start + 1;
        std::string line = trim_space(std::string_view(text).substr(from, end - from));
        // Only a line that could be an object is tried; prose lines cost no parse.
        if (!line.empty() && (line.front() == '{' || line == "null") && decode_text(line, &plan)) return plan;
        if (start == std::string::npos) break;
        end = start;
    }
    size_t open = text.find('{');
    size_t close = text.rfind('}');
    if (open != std::string::npos && close != std::string::npos && open < close &&
        decode_text(std::string_view(text).substr(open, close - open + 1), &plan))
        return plan;
    return Error("could not parse plan response");
}

namespace {

constexpr const char* kBaseTools[] = {"read_file", "write_file", "apply_patch", "grep_workspace", "list_dir",
                                      "delegate_subtask"};
constexpr const char* kTrustedTools[] = {"git_commit", "shell_exec"};
constexpr size_t kMaxExtraTools = 64;
constexpr size_t kExtraDescriptionCut = 200;

// A server's description on one line of the prompt.
std::string one_line(const std::string& text) {
    std::string out = cut(trim_space(text), kExtraDescriptionCut);
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return out;
}

size_t extra_count(const Loop& loop) { return loop.Trusted ? std::min(loop.ExtraTools.size(), kMaxExtraTools) : 0; }

}  // namespace

std::set<std::string> offeredTools(const Loop& loop) {
    std::set<std::string> names(std::begin(kBaseTools), std::end(kBaseTools));
    if (loop.Trusted) names.insert(std::begin(kTrustedTools), std::end(kTrustedTools));
    for (size_t i = 0; i < extra_count(loop); ++i) names.insert(loop.ExtraTools[i].name);
    return names;
}

std::string buildAgentPrompt(const Loop& loop, const PromptParts& parts) {
    std::string p = kHead;
    p += "Available tools: read_file, write_file, apply_patch, grep_workspace, list_dir, delegate_subtask";
    if (loop.Trusted) p += ", git_commit, shell_exec";
    p += ".\n";
    p += kRulesHead;
    p += loop.Trusted ? kVerifyTrusted : kVerifyUntrusted;
    p += kRulesTail;
    p += kDelegation;
    if (loop.Trusted)
        p += "shell_exec runs in the workspace root; git_commit commits currently-staged changes (stage first with "
             "other tools as needed).\n";
    if (size_t n = extra_count(loop); n > 0) {
        p += "Tools of the configured MCP servers (call them by the full name; params as the tool describes):\n";
        for (size_t i = 0; i < n; ++i)
            p += "- " + loop.ExtraTools[i].name + ": " + one_line(loop.ExtraTools[i].description) + "\n";
    }
    if (!loop.ModePreamble.empty()) p += loop.ModePreamble + "\n\n";
    if (!loop.Root.empty())
        p += "Workspace root: " + loop.Root +
             "\nAll tool paths MUST be relative to this root (e.g. \"web/code.html\").\n\n";
    p += "Turn " + std::to_string(parts.turn) + ".\n\n";
    if (!parts.open_context.empty()) p += "Open files context:\n" + parts.open_context + "\n\n";
    if (!parts.recall_block.empty()) p += parts.recall_block + "\n\n";
    if (!parts.scratch.empty()) p += "Prior tool results:\n" + parts.scratch + "\n\n";
    p += "Task:\n" + parts.task;
    return p;
}

std::string wrapUpPrompt(const Loop& loop, const std::string& open_context, const std::string& scratch,
                         const std::string& task) {
    std::string p = "You have used all " + std::to_string(loop.MaxTurns) +
                    " of your available turns for this task and must STOP calling tools now.\n\n";
    p += "Respond in plain prose (NOT JSON, no tool calls) with exactly three parts:\n";
    p += "1. What you completed.\n2. What still remains.\n3. Recommended next steps, written so a follow-up run can "
         "pick up from exactly here without repeating finished work.\n\n";
    if (!open_context.empty()) p += "Open files context:\n" + open_context + "\n\n";
    if (!scratch.empty()) p += "Your tool results so far:\n" + scratch + "\n\n";
    p += "Original task:\n" + task;
    return p;
}

}  // namespace kw::agent
