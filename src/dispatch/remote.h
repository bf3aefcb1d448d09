#pragma once
// The remote OpenAI-compatible providers reached with API keys: which one is the default,
// sending prompts with a provider's key, and checking whether a key works.

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "config/config.h"
#include "dispatch/embeddings.h"
#include "dispatch/invoke_result.h"
#include "net/http_client.h"

namespace kw::dispatch {

// The public description of one provider; it never holds the key.
struct ProviderInfo {
    std::string Name;
    std::string Provider;
    std::string KeyLabel;
    std::string Model;
    bool HasKey = false;
    bool Default = false;
    bool Active = false;
    std::optional<std::chrono::system_clock::time_point> AddedAt;
    std::optional<std::chrono::system_clock::time_point> ExpiresAt;
    bool Expired = false;
    std::string Tier;
};
json::Value to_json(const ProviderInfo& p);

// How long a key check may take before it is reported as unconfirmed.
inline constexpr auto kVerifyTimeout = std::chrono::seconds(8);

struct Verification {
    bool ok = false;
    std::string message;
};

class Remote {
public:
    explicit Remote(const config::ProviderConfig& provider);

    void AddRemote(const config::RemoteConfig& rc);
    void RemoveRemote(const std::string& name);
    void SetDefault(const std::string& name);
    Status SetActiveInProvider(const std::string& name);
    Status SetModel(const std::string& name, const std::string& model);

    struct Creds {
        std::string base_url;
        std::string key;
        bool found = false;
    };
    Creds Credentials(const std::string& name) const;
    std::vector<ProviderInfo> Describe() const;
    std::vector<std::string> Names() const;
    bool Has(const std::string& name) const;
    bool HasAny() const;
    std::string Default() const;

    Result<InvokeResult> Invoke(const Ctx& ctx, const std::string& name, const std::string& model,
                                const std::string& prompt) const;
    Result<InvokeResult> InvokeStream(const Ctx& ctx, const std::string& name, const std::string& model,
                                      const std::string& prompt, const ChunkFn& on_chunk) const;

    // A structured chat sent to the provider as given.
    Result<InvokeResult> InvokeChat(const Ctx& ctx, const std::string& name, const std::string& model,
                                    const ChatCall& call) const;
    Result<InvokeResult> InvokeChatStream(const Ctx& ctx, const std::string& name, const std::string& model,
                                          const ChatCall& call, const DeltaFn& on_delta) const;

    // Embeddings from the provider's /embeddings.
    Result<EmbedResult> Embed(const Ctx& ctx, const std::string& name, const std::string& model,
                              const std::vector<std::string>& inputs) const;

    Verification VerifyByName(const Ctx& ctx, const std::string& name, Clock::duration bound = kVerifyTimeout) const;

private:
    struct Entry {
        config::RemoteConfig rc;
        std::string key;
    };
    Result<Entry> resolve(const std::string& name) const;
    template <typename Send>
    Result<InvokeResult> call_provider(const std::string& name, const std::string& model, Send&& send) const;
    std::string default_locked() const;

    net::HttpClient client_;
    mutable std::shared_mutex mu_;
    std::string def_;
    std::map<std::string, Entry> entries_;
};

// Checks a key against an OpenAI-compatible server: with a model by a 1-token chat, else by
// the model list. `client` may be null (a fresh one is used). Bounded to 8 seconds.
Verification VerifyOpenAICompat(const Ctx& ctx, const net::HttpClient* client, const std::string& base_url,
                                const std::string& key, const std::string& model);
// The same with another bound, so tests need not wait the full 8 seconds.
Verification VerifyOpenAICompat(const Ctx& ctx, const net::HttpClient* client, const std::string& base_url,
                                const std::string& key, const std::string& model, Clock::duration bound);

// The ids a server's model list names, sorted ("provider returned %d: %s" for another status).
// Bounded to 10 seconds; redirects are not followed.
Result<std::vector<std::string>> fetchOpenAICompatModels(const Ctx& ctx, const std::string& base_url,
                                                         const std::string& key);

// `text` with every occurrence of `key` masked. Error texts can carry a server's answer, and
// some providers echo the key they were sent; keys must never reach a log or a user.
std::string redact_key(std::string text, const std::string& key);

}  // namespace kw::dispatch
