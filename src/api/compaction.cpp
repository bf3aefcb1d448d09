// The chat pipeline's prompt stage with the compactor, and the compaction reports.
//
// The session usage and session compaction endpoints read a saved IDE session's messages;
// they join here when the session store does.

#include "api/compaction.h"

#include <algorithm>

#include "api/chat.h"
#include "api/server.h"
#include "base/gotext.h"

namespace kw::api {

namespace {
// The summary and recall calls of one chat request end within this, whatever the model does.
constexpr auto kCompactTimeout = std::chrono::seconds(45);
}  // namespace

json::Value userCompaction::to_json() const {
    json::Value v = json::Value::object();
    v["client_id"] = client_id;
    v["updated_at"] = format_rfc3339(updated_at);
    v["report"] = report.to_json();
    return v;
}

void CompactionLog::record(const std::string& client_id, const compact::Report& report) {
    std::string id = client_id.empty() ? "(anonymous)" : client_id;
    userCompaction entry{id, std::chrono::system_clock::now(), report};
    std::lock_guard lock(mu_);
    users_[id] = std::move(entry);
}

std::vector<userCompaction> CompactionLog::list() const {
    std::vector<userCompaction> out;
    {
        std::lock_guard lock(mu_);
        out.reserve(users_.size());
        for (const auto& [id, entry] : users_) out.push_back(entry);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const userCompaction& a, const userCompaction& b) { return a.updated_at > b.updated_at; });
    return out;
}

std::string Handlers::compactPrompt(const Ctx& ctx, const ChatRequest& req) {
    if (!compactor) return joinMessages(req.messages);
    std::vector<compact::Message> messages;
    messages.reserve(req.messages.size());
    for (const ChatMessage& m : req.messages) messages.push_back({m.role, m.content});
    Ctx bounded = ctx.with_timeout(kCompactTimeout);
    CancelOnExit end_calls(bounded);
    compact::Report report;
    (void)compactor->Compact(bounded, messages, req.model, report);
    compactionLog->record(req.client_id, report);
    return std::move(report.sent_prompt);
}

void Handlers::ListCompaction(net::Request&, net::ResponseWriter& w) {
    json::Value users = json::Value::array();
    for (const userCompaction& u : compactionLog->list()) users.push_back(u.to_json());
    json::Value body = json::Value::object();
    body["users"] = std::move(users);
    writeJSON(w, 200, body);
}

}  // namespace kw::api
