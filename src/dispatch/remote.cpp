#include "dispatch/remote.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/gotext.h"
#include "dispatch/chat_http.h"
#include "dispatch/embeddings.h"
#include "dispatch/openai_chat.h"

namespace kw::dispatch {

namespace {

// Go's zero time.Time, which is what an unset added_at has always been written as.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

int tierRank(const std::string& tier) {
    if (tier == "free") return 0;
    if (tier == "capped") return 1;
    if (tier == "paid") return 2;
    return 3;
}

// The key is looked up once, when the entry is added: a later change of the environment
// needs the entry to be added again, so a running request never sees the key change under it.
std::string resolveKey(const config::RemoteConfig& rc) {
    if (!rc.api_key.empty()) return rc.api_key;
    if (rc.api_key_env.empty()) return "";
    const char* v = std::getenv(rc.api_key_env.c_str());
    return v ? v : "";
}

std::string utcDate(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Error unknownProvider(const std::string& name) { return Error("unknown remote provider " + quote(name)).with_status(404); }

}  // namespace

std::string redact_key(std::string text, const std::string& key) {
    // Masking a very short key would garble the message for nothing: no provider issues one.
    if (key.size() < 8) return text;
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 10))
        text.replace(pos, key.size(), "[redacted]");
    return text;
}

json::Value to_json(const ProviderInfo& p) {
    json::Value v = json::Value::object();
    v["name"] = p.Name;
    if (!p.Provider.empty()) v["provider"] = p.Provider;
    if (!p.KeyLabel.empty()) v["key_label"] = p.KeyLabel;
    v["model"] = p.Model;
    v["has_key"] = p.HasKey;
    v["default"] = p.Default;
    v["active"] = p.Active;
    // system_clock cannot hold year 1, so the unset time is written as Go writes its zero time.
    v["added_at"] = p.AddedAt ? format_rfc3339(*p.AddedAt) : kZeroTime;
    if (p.ExpiresAt) v["expires_at"] = format_rfc3339(*p.ExpiresAt);
    v["expired"] = p.Expired;
    if (!p.Tier.empty()) v["tier"] = p.Tier;
    return v;
}

Remote::Remote(const config::ProviderConfig& provider) : def_(provider.remote_default) {
    for (const auto& rc : provider.remotes)
        if (!rc.name.empty()) entries_[rc.name] = Entry{rc, resolveKey(rc)};
}

void Remote::AddRemote(const config::RemoteConfig& rc) {
    Entry e{rc, resolveKey(rc)};
    std::unique_lock lock(mu_);
    entries_[rc.name] = std::move(e);
}

void Remote::RemoveRemote(const std::string& name) {
    std::unique_lock lock(mu_);
    entries_.erase(name);
    if (def_ == name) def_.clear();
}

void Remote::SetDefault(const std::string& name) {
    std::unique_lock lock(mu_);
    def_ = name;
}

Status Remote::SetActiveInProvider(const std::string& name) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return unknownProvider(name);
    it->second.rc.active = true;
    const std::string& group = it->second.rc.provider;
    if (group.empty()) return {};
    for (auto& [other, e] : entries_)
        if (other != name && e.rc.provider == group) e.rc.active = false;
    return {};
}

Status Remote::SetModel(const std::string& name, const std::string& model) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return unknownProvider(name);
    it->second.rc.model = model;
    return {};
}

Remote::Creds Remote::Credentials(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return {};
    return {it->second.rc.base_url, it->second.key, true};
}

std::vector<ProviderInfo> Remote::Describe() const {
    std::string def = Default();
    std::shared_lock lock(mu_);
    std::vector<ProviderInfo> out;
    out.reserve(entries_.size());
    for (const auto& [name, e] : entries_) {  // std::map: already in byte order
        ProviderInfo p;
        p.Name = name;
        p.Provider = e.rc.provider;
        p.KeyLabel = e.rc.key_label;
        p.Model = e.rc.model;
        p.HasKey = !e.key.empty();
        p.Default = name == def;
        p.Active = e.rc.active;
        p.AddedAt = e.rc.added_at;
        p.ExpiresAt = e.rc.expires_at;
        p.Expired = e.rc.Expired();
        p.Tier = e.rc.tier;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::string> Remote::Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& kv : entries_) out.push_back(kv.first);
    return out;
}

bool Remote::Has(const std::string& name) const {
    std::shared_lock lock(mu_);
    return entries_.contains(name);
}

bool Remote::HasAny() const {
    std::shared_lock lock(mu_);
    return !entries_.empty();
}

std::string Remote::Default() const {
    std::shared_lock lock(mu_);
    return default_locked();
}

std::string Remote::default_locked() const {
    // A default the user chose stands even when its key has expired: calls then fail with
    // the expiry message instead of silently going to another (perhaps paid) provider.
    if (!def_.empty() && entries_.contains(def_)) return def_;
    std::string best;
    int best_rank = 0;
    for (const auto& [name, e] : entries_) {  // names ascend, so the first of a rank wins
        if (e.rc.Expired()) continue;
        int rank = tierRank(e.rc.tier);
        if (best.empty() || rank < best_rank) {
            best = name;
            best_rank = rank;
        }
    }
    return best;
}

Result<Remote::Entry> Remote::resolve(const std::string& name) const {
    Entry e;
    {
        std::shared_lock lock(mu_);
        std::string n = name.empty() ? default_locked() : name;
        if (n.empty()) return Error("no remote provider configured").with_status(404);
        auto it = entries_.find(n);
        if (it == entries_.end()) return unknownProvider(n);
        e = it->second;
    }
    const auto& rc = e.rc;
    if (rc.Expired())
        return Error("remote provider " + quote(rc.name) + ": key expired on " + utcDate(*rc.expires_at) +
                     " — add a new key or update its expiry in Settings");
    if (e.key.empty()) return Error("remote provider " + quote(rc.name) + ": env var " + rc.api_key_env + " is unset");
    return e;
}

namespace {

Result<std::string> pickModel(const config::RemoteConfig& rc, const std::string& model) {
    if (!model.empty()) return model;
    if (!rc.model.empty()) return rc.model;
    return Error("remote provider " + quote(rc.name) +
                 " has no model configured — set one in Settings → Inference Source → External API keys (the "
                 "Model field was left blank when the key was added)");
}

Result<InvokeResult> scrub(Result<InvokeResult> r, const std::string& key) {
    if (r) return r;
    return Error(redact_key(r.error().message(), key)).with_status(r.error().status());
}

}  // namespace

// One chat call to the named provider with its model: `send(base_url, authorization,
// model, label)`; the key never shows in an error.
template <typename Send>
Result<InvokeResult> Remote::call_provider(const std::string& name, const std::string& model, Send&& send) const {
    auto e = resolve(name);
    if (!e) return e.error();
    auto m = pickModel(e->rc, model);
    if (!m) return m.error();
    return scrub(send(e->rc.base_url, "Bearer " + e->key, *m, e->rc.name), e->key);
}

Result<InvokeResult> Remote::Invoke(const Ctx& ctx, const std::string& name, const std::string& model,
                                    const std::string& prompt) const {
    auto start = Clock::now();
    return call_provider(name, model, [&](const std::string& base, const std::string& auth, const std::string& m,
                                          const std::string& label) {
        return invokeChatHTTP(ctx, client_, base, auth, m, prompt, start, label, label);
    });
}

Result<InvokeResult> Remote::InvokeStream(const Ctx& ctx, const std::string& name, const std::string& model,
                                          const std::string& prompt, const ChunkFn& on_chunk) const {
    auto start = Clock::now();
    return call_provider(name, model, [&](const std::string& base, const std::string& auth, const std::string& m,
                                          const std::string& label) {
        return invokeChatHTTPStream(ctx, client_, base, auth, m, prompt, on_chunk, start, label, label);
    });
}

Result<InvokeResult> Remote::InvokeChat(const Ctx& ctx, const std::string& name, const std::string& model,
                                        const ChatCall& call) const {
    auto start = Clock::now();
    return call_provider(name, model, [&](const std::string& base, const std::string& auth, const std::string& m,
                                          const std::string& label) {
        return invokeChatCallHTTP(ctx, client_, base, auth, m, call, start, label, label);
    });
}

Result<InvokeResult> Remote::InvokeChatStream(const Ctx& ctx, const std::string& name, const std::string& model,
                                              const ChatCall& call, const DeltaFn& on_delta) const {
    auto start = Clock::now();
    return call_provider(name, model, [&](const std::string& base, const std::string& auth, const std::string& m,
                                          const std::string& label) {
        return invokeChatCallHTTPStream(ctx, client_, base, auth, m, call, on_delta, start, label, label);
    });
}

Result<EmbedResult> Remote::Embed(const Ctx& ctx, const std::string& name, const std::string& model,
                                  const std::vector<std::string>& inputs) const {
    auto e = resolve(name);
    if (!e) return e.error();
    auto m = pickModel(e->rc, model);
    if (!m) return m.error();
    auto r = invokeEmbeddingsHTTP(ctx, client_, e->rc.base_url, "Bearer " + e->key, *m, inputs, e->rc.name);
    if (r) return r;
    return Error(redact_key(r.error().message(), e->key)).with_status(r.error().status());
}

Verification Remote::VerifyByName(const Ctx& ctx, const std::string& name, Clock::duration bound) const {
    Entry e;
    {
        std::shared_lock lock(mu_);
        auto it = entries_.find(name);
        if (it == entries_.end()) return {false, "unknown provider"};
        e = it->second;
    }
    if (e.key.empty()) return {false, "no API key resolved for this entry"};
    return VerifyOpenAICompat(ctx, &client_, e.rc.base_url, e.key, e.rc.model, bound);
}

}  // namespace kw::dispatch
