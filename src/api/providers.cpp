// The inference sources over HTTP: the pool's backend kind, and the remote providers with
// their keys, added, checked, activated, re-modelled and deleted.
//
// Each change goes to the running provider set first and then to the secrets file. Both
// steps run under cfgMu, so overlapping changes reach the set and the file in one order and
// no load-change-save cycle overwrites another's. Keys never leave this file in an answer,
// an event or a log line: answers carry the key label only, and every text that may hold
// a provider's echo of the key has passed the remote set's redaction.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "api/server.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json_in.h"
#include "base/log.h"
#include "base/strings.h"
#include "dispatch/pool.h"
#include "dispatch/remote.h"
#include "store/store.h"

namespace kw::api {

namespace {

const std::vector<std::string> kTiers = {"free", "paid", "capped"};

// Four decimal digits, leading zeros kept, so users can tell two keys of one service apart.
std::string newKeyLabel() {
    uint32_t n = static_cast<uint32_t>(std::stoul(random_hex(4), nullptr, 16));
    return fmt::format("{:04d}", n % 10000);
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// RFC 3339, or a bare YYYY-MM-DD read as midnight UTC.
Result<std::chrono::system_clock::time_point> parseExpiry(const std::string& text) {
    if (auto t = parse_rfc3339(text); t) return *t;
    std::string_view s = text;
    if (s.size() == 10 && s[4] == '-' && s[7] == '-' && all_digits(s.substr(0, 4)) && all_digits(s.substr(5, 2)) &&
        all_digits(s.substr(8, 2))) {
        using namespace std::chrono;
        year_month_day ymd{year(std::stoi(text.substr(0, 4))), month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                           day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
        if (ymd.ok()) return time_point_cast<system_clock::duration>(sys_days(ymd));
    }
    return Error("expected RFC3339 or YYYY-MM-DD, got " + quote(text));
}

json::Value names_json(const std::vector<std::string>& names) { return json::Value(names); }

}  // namespace

void Handlers::ListProviders(net::Request&, net::ResponseWriter& w) {
    auto& remote = pool->remote();
    json::Value infos = json::Value::array();
    for (const auto& p : remote.Describe()) infos.push_back(dispatch::to_json(p));
    writeJSON(w, 200,
              json::sorted_object({{"local", names_json({"local", "ollama", "lmstudio"})},
                                   {"remotes", names_json(remote.Names())},
                                   {"providers", std::move(infos)},
                                   {"remote_default", remote.Default()},
                                   {"backend", pool->Backend()}}));
}

void Handlers::SetProvider(net::Request& r, net::ResponseWriter& w) {
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string backend;
    json::ObjectDecoder d(*body, "api.backendRequest");
    d.field("backend", &backend);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    if (Status st = pool->SetBackend(backend); !st) return net::reply_error(w, st.error().message(), 400);
    writeJSON(w, 200, json::sorted_object({{"backend", backend}, {"status", "ok"}}));
}

void Handlers::AddProvider(net::Request& r, net::ResponseWriter& w) {
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string name, provider, base_url, model, api_key, expires_at, tier;
    json::ObjectDecoder d(*body, "api.addProviderRequest");
    d.field("name", &name)
        .field("provider", &provider)
        .field("base_url", &base_url)
        .field("model", &model)
        .field("api_key", &api_key)
        .field("expires_at", &expires_at)
        .field("tier", &tier);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    name = trim_space(name);
    provider = trim_space(provider);
    base_url = trim_space(base_url);
    model = trim_space(model);
    // Stored trimmed: a pasted key often carries a line end, which would break (or add to)
    // the Authorization header it is sent in.
    api_key = trim_space(api_key);
    if (base_url.empty() || api_key.empty()) return net::reply_error(w, "base_url and api_key are required", 400);
    if (model.empty())
        return net::reply_error(
            w, "model is required (pick a preset in the UI for a default, or specify one explicitly)", 400);
    if (name.empty() && provider.empty()) return net::reply_error(w, "either name or provider is required", 400);
    tier = to_lower(trim_space(tier));
    if (!tier.empty() && std::find(kTiers.begin(), kTiers.end(), tier) == kTiers.end())
        return net::reply_error(w, "tier must be one of " + kTiers[0] + ", " + kTiers[1] + ", " + kTiers[2] + " (or empty)",
                                400);
    std::string label = newKeyLabel();
    if (name.empty()) name = provider + "-" + label;
    std::optional<std::chrono::system_clock::time_point> expiry;
    if (!expires_at.empty()) {
        auto t = parseExpiry(expires_at);
        if (!t) return net::reply_error(w, "expires_at: " + t.error().message(), 400);
        expiry = *t;
    }

    config::RemoteConfig rc;
    rc.name = name;
    rc.provider = provider;
    rc.base_url = base_url;
    rc.model = model;
    rc.api_key = api_key;
    rc.key_label = label;
    rc.added_at = std::chrono::system_clock::now();
    rc.expires_at = expiry;
    rc.tier = tier;

    auto& remote = pool->remote();
    Status saved;
    {
        std::lock_guard lock(cfgMu);
        // The first key of a service is its active one; the decision and the add happen under
        // the lock so two first keys of one service cannot both become active.
        rc.active = true;
        if (!provider.empty())
            for (const auto& p : remote.Describe())
                if (p.Provider == provider) rc.active = false;
        remote.AddRemote(rc);
        if (rc.active) remote.SetDefault(name);
        saved = config::UpdateSecrets(secretsPath, [&](config::Secrets& s) -> Status {
            std::erase_if(s.remotes, [&](const config::RemoteConfig& x) { return x.name == name; });
            s.remotes.push_back(rc);
            if (rc.active) s.default_name = name;
            return {};
        });
    }
    if (!saved) return net::reply_error(w, saved.error().message(), 500);
    logEvent({.kind = "provider_added", .model = name});
    writeJSON(w, 201,
              json::sorted_object({{"status", "ok"},
                                   {"name", name},
                                   {"provider", provider},
                                   {"key_label", label},
                                   {"active", rc.active},
                                   {"persisted", !secretsPath.empty()}}));
}

void Handlers::VerifyProvider(net::Request& r, net::ResponseWriter& w) {
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string name, base_url, api_key, model;
    json::ObjectDecoder d(*body, "api.verifyProviderRequest");
    d.field("name", &name).field("base_url", &base_url).field("api_key", &api_key).field("model", &model);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    base_url = trim_space(base_url);
    api_key = trim_space(api_key);
    dispatch::Verification v;
    if (!base_url.empty() && !api_key.empty()) {
        v = dispatch::VerifyOpenAICompat(r.ctx, nullptr, base_url, api_key, trim_space(model), verifyBound);
    } else if (!name.empty()) {
        auto& remote = pool->remote();
        auto infos = remote.Describe();
        bool known = std::any_of(infos.begin(), infos.end(), [&](const auto& p) { return p.Name == name; });
        if (!known) return net::reply_error(w, "unknown provider " + name, 404);
        v = remote.VerifyByName(r.ctx, name, verifyBound);
    } else {
        return net::reply_error(w, "provide either name (a saved provider) or base_url+api_key", 400);
    }
    writeJSON(w, 200, json::sorted_object({{"ok", v.ok}, {"detail", v.message}}));
}

void Handlers::ListProviderModels(net::Request& r, net::ResponseWriter& w) {
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string name, base_url, api_key;
    json::ObjectDecoder d(*body, "api.listModelsRequest");
    d.field("name", &name).field("base_url", &base_url).field("api_key", &api_key);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    name = trim_space(name);
    if (!name.empty()) {
        auto creds = pool->remote().Credentials(name);
        if (!creds.found) return net::reply_error(w, "unknown provider " + quote(name), 404);
        base_url = creds.base_url;
        api_key = creds.key;
    } else {
        base_url = trim_space(base_url);
        api_key = trim_space(api_key);
    }
    if (base_url.empty() || api_key.empty())
        return net::reply_error(w, "base_url and api_key (or a stored provider name) are required", 400);
    auto models = dispatch::fetchOpenAICompatModels(r.ctx, base_url, api_key);
    if (!models) return net::reply_error(w, models.error().message(), 502);
    writeJSON(w, 200, json::sorted_object({{"models", names_json(*models)}}));
}

void Handlers::ActivateProvider(net::Request& r, net::ResponseWriter& w) {
    std::string name = r.path_value("name");
    auto& remote = pool->remote();
    Status saved;
    {
        std::lock_guard lock(cfgMu);
        if (Status st = remote.SetActiveInProvider(name); !st) return net::reply_error(w, st.error().message(), 404);
        remote.SetDefault(name);
        auto infos = remote.Describe();
        saved = config::UpdateSecrets(secretsPath, [&](config::Secrets& s) -> Status {
            for (auto& stored : s.remotes) {
                auto it = std::find_if(infos.begin(), infos.end(), [&](const auto& p) { return p.Name == stored.name; });
                if (it != infos.end()) stored.active = it->Active;
            }
            s.default_name = name;
            return {};
        });
    }
    if (!saved) return net::reply_error(w, saved.error().message(), 500);
    writeJSON(w, 200, json::sorted_object({{"status", "ok"}, {"name", name}}));
}

void Handlers::UpdateProviderModel(net::Request& r, net::ResponseWriter& w) {
    std::string name = r.path_value("name");
    if (name.empty()) return net::reply_error(w, "name required", 400);
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string model;
    json::ObjectDecoder d(*body, "api.modelRequest");
    d.field("model", &model);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    model = trim_space(model);
    if (model.empty()) return net::reply_error(w, "model is required", 400);
    Status saved;
    {
        std::lock_guard lock(cfgMu);
        if (Status st = pool->remote().SetModel(name, model); !st) return net::reply_error(w, st.error().message(), 404);
        saved = config::UpdateSecrets(secretsPath, [&](config::Secrets& s) -> Status {
            auto it = std::find_if(s.remotes.begin(), s.remotes.end(), [&](const auto& x) { return x.name == name; });
            if (it == s.remotes.end()) return Error("provider " + quote(name) + " not found in secrets");
            it->model = model;
            return {};
        });
    }
    if (!saved) return net::reply_error(w, saved.error().message(), 500);
    logEvent({.kind = "provider_model_changed", .model = name});
    writeJSON(w, 200, json::sorted_object({{"status", "ok"}, {"name", name}, {"model", model}}));
}

void Handlers::DeleteProvider(net::Request& r, net::ResponseWriter& w) {
    std::string name = r.path_value("name");
    if (name.empty()) return net::reply_error(w, "name required", 400);
    Status saved;
    {
        std::lock_guard lock(cfgMu);
        pool->remote().RemoveRemote(name);
        saved = config::UpdateSecrets(secretsPath, [&](config::Secrets& s) -> Status {
            std::erase_if(s.remotes, [&](const config::RemoteConfig& x) { return x.name == name; });
            if (s.default_name == name) s.default_name.clear();
            return {};
        });
        if (saved && cfg) {
            bool changed = std::erase_if(cfg->provider.remotes, [&](const auto& x) { return x.name == name; }) > 0;
            if (cfg->provider.remote_default == name) {
                cfg->provider.remote_default.clear();
                changed = true;
            }
            if (cfg->ui.default_provider == name) {
                cfg->ui.default_provider.clear();
                cfg->ui.default_model.clear();
                changed = true;
            }
            if (changed) {
                if (Status st = config::Save("", *cfg); !st)
                    log::printf("clean up config.yaml after provider delete: {}", st.error().message());
            }
        }
    }
    if (!saved) return net::reply_error(w, saved.error().message(), 500);
    logEvent({.kind = "provider_deleted", .model = name});
    writeJSON(w, 200, json::sorted_object({{"status", "ok"}, {"name", name}}));
}

}  // namespace kw::api
