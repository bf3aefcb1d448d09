#pragma once
// The one way the coordinator asks a model for an answer: chooses between the local nodes
// and the remote providers for each request, or races both ("hybrid").

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "dispatch/dispatcher.h"
#include "dispatch/invoke_result.h"
#include "dispatch/remote.h"
#include "registry/registry.h"

namespace kw::dispatch {

// One side of a hybrid run.
struct LegResult {
    std::string Provider;  // "local", a remote provider's name, or "remote"
    std::string NodeID;
    std::string Model;
    double DurationMs = 0;
    bool OK = false;
    std::string Error;
};
json::Value to_json(const LegResult& leg);

struct HybridResult {
    InvokeResult result;
    std::vector<LegResult> legs;
};

class Pool {
public:
    Pool(registry::Registry& reg, Dispatcher& dis, Remote& remote, std::string backend);

    std::string Backend() const;
    Status SetBackend(const std::string& kind);
    Remote& remote() const { return remote_; }

    Result<InvokeResult> Execute(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                 const std::string& provider) const;
    Result<InvokeResult> ExecuteStream(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                       const std::string& provider, const ChunkFn& on_chunk) const;
    // Easy prompts try the nodes first; otherwise both sides race and the first answer wins.
    // The legs are returned on failure too.
    Result<InvokeResult> ExecuteHybrid(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                       std::vector<LegResult>* legs) const;

    // Structured chats (messages, tools, parameters), as Execute, ExecuteStream and
    // ExecuteHybrid; the hybrid run judges the messages' text.
    Result<InvokeResult> ExecuteChat(const Ctx& ctx, const std::string& model, const ChatCall& call,
                                     const std::string& provider) const;
    Result<InvokeResult> ExecuteChatStream(const Ctx& ctx, const std::string& model, const ChatCall& call,
                                           const std::string& provider, const DeltaFn& on_delta) const;
    Result<InvokeResult> ExecuteHybridChat(const Ctx& ctx, const std::string& model, const ChatCall& call,
                                           std::vector<LegResult>* legs) const;

    // Embeddings, from the nodes or a remote provider as Execute chooses.
    Result<EmbedResult> ExecuteEmbed(const Ctx& ctx, const std::string& model, const std::vector<std::string>& inputs,
                                     const std::string& provider) const;

    // An inline code completion; `mode` becomes "fim" or "prefix".
    Result<InvokeResult> ExecuteCodeCompletion(const Ctx& ctx, const std::string& model, const std::string& system,
                                               const std::string& prefix, const std::string& suffix,
                                               const std::string& provider, std::string* mode) const;

    bool shouldUseRemote(const std::string& provider) const;

private:
    using LegCall = std::function<Result<InvokeResult>(const Ctx&)>;
    // The hybrid procedure over two ways of asking: `text` decides whether the nodes are
    // tried alone first.
    Result<InvokeResult> hybrid(const Ctx& ctx, const std::string& text, const LegCall& local_call,
                                const LegCall& remote_call, std::vector<LegResult>* legs) const;

    registry::Registry& reg_;
    Dispatcher& dis_;
    Remote& remote_;
    mutable std::shared_mutex mu_;
    std::string backend_;
};

// "local", "local (auto)", "ollama", "lmstudio", "airllm".
bool is_local_provider(const std::string& name);

}  // namespace kw::dispatch
