// The chat pipeline's prompt stage with the compactor, the compaction reports, and the
// compaction view of saved IDE sessions.

#include "api/compaction.h"

#include <algorithm>

#include "api/chat.h"
#include "api/server.h"
#include "base/gotext.h"
#include "base/json_in.h"
#include "session/store.h"
#include "session/text.h"

namespace kw::api {

namespace {
// The summary and recall calls of one chat request end within this, whatever the model does.
constexpr auto kCompactTimeout = std::chrono::seconds(45);

// A saved session as the compactor sees it: each message's HTML reduced to its text.
Result<std::vector<compact::Message>> plainMessages(const Ctx& ctx, session::Store& store, const std::string& id) {
    auto stored = store.GetMessages(ctx, id);
    if (!stored) return stored.error();
    std::vector<compact::Message> out;
    out.reserve(stored->size());
    for (const session::Message& m : *stored) out.push_back({m.role, session::stripHTML(m.html)});
    return out;
}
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
    // Every chat request passes here: the lock covers a look-up and a swap, and the entry
    // it replaces is freed after the lock (in `entry`).
    std::lock_guard lock(mu_);
    std::swap(users_[std::move(id)], entry);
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
    if (!compactor) return join_messages(req.messages);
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

void Handlers::SessionUsage(net::Request& r, net::ResponseWriter& w) {
    if (sessions_unavailable(w)) return;
    auto messages = plainMessages(r.ctx, *sessions, r.path_value("id"));
    if (!messages) return net::reply_error(w, messages.error().message(), 404);
    int budget = 0;
    if (cfg) {
        std::lock_guard lock(cfgMu);
        budget = compact::budgetTokens(cfg->compaction);
    }
    writeJSON(w, 200,
              json::sorted_object({{"budget_tokens", budget},
                                   {"compaction_on", compactor != nullptr && compactor->Enabled()},
                                   {"estimated_tokens", compact::estimateTokens(*messages)},
                                   {"message_count", static_cast<int64_t>(messages->size())}}));
}

void Handlers::SessionCompact(net::Request& r, net::ResponseWriter& w) {
    if (sessions_unavailable(w)) return;
    if (!compactor || !compactor->Enabled())
        return net::reply_error(
            w, "compaction is not enabled on this coordinator (set compaction.enabled: true in config.yaml)", 503);
    auto messages = plainMessages(r.ctx, *sessions, r.path_value("id"));
    if (!messages) return net::reply_error(w, messages.error().message(), 404);
    // The model is optional, and a body that cannot be read counts as none.
    std::string model;
    if (auto body = json::parse_json_body(r.body)) json::ObjectDecoder(*body, "api.compactRequest").field("model", &model);
    compact::Report report;
    (void)compactor->Compact(r.ctx, *messages, model, report);
    writeJSON(w, 200,
              json::sorted_object({{"compacted_tokens", report.compacted_tokens},
                                   {"kept_messages", report.kept_messages},
                                   {"original_messages", report.original_messages},
                                   {"original_tokens", report.original_tokens},
                                   {"recent_kept", report.recent_kept},
                                   {"strategy", report.strategy},
                                   {"summary", report.summary}}));
}

}  // namespace kw::api
