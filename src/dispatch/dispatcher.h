#pragma once
// Sends one prompt to one inference node: ranks the live nodes by load and distance, speaks
// each node's own dialect (Ollama-style generate or OpenAI-compatible chat), fails over to
// the next node, also from a node that stops answering mid-call, streams pieces to a
// callback, and counts tokens per node.

#include <functional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "config/config.h"
#include "dispatch/embeddings.h"
#include "dispatch/invoke_result.h"
#include "net/http_client.h"
#include "registry/registry.h"

namespace kw::dispatch {

// How long a node may leave its liveness probes unanswered during a call before the call is
// given up as stalled (zero: never).
inline constexpr std::chrono::seconds kDefaultStallAfter{5};

class Dispatcher {
public:
    Dispatcher(registry::Registry& reg, net::HttpClient client, config::ProviderConfig provider,
               std::chrono::nanoseconds stall_after = kDefaultStallAfter);

    Result<std::string> Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) const;
    Result<InvokeResult> InvokeRich(const Ctx& ctx, const std::string& model, const std::string& prompt) const;
    // That node alone, live or not, without failover.
    Result<InvokeResult> InvokeNodeByID(const Ctx& ctx, const std::string& id, const std::string& model,
                                        const std::string& prompt) const;
    // Fails over to the next node only while nothing has reached `on_chunk`.
    Result<InvokeResult> InvokeStream(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                      const ChunkFn& on_chunk) const;

    // A structured chat (messages, tools, parameters): Ollama-style nodes through /api/chat,
    // OpenAI-style nodes through chat completions as given; failover as InvokeRich.
    Result<InvokeResult> InvokeChat(const Ctx& ctx, const std::string& model, const ChatCall& call) const;
    // Streamed, failing over only while nothing has reached `on_delta`.
    Result<InvokeResult> InvokeChatStream(const Ctx& ctx, const std::string& model, const ChatCall& call,
                                          const DeltaFn& on_delta) const;

    // Embeddings of the texts from the first ranked node that gives them.
    Result<EmbedResult> Embed(const Ctx& ctx, const std::string& model, const std::vector<std::string>& inputs) const;

    // Fill-in-the-middle on the first Ollama-style node that answers; other backends have
    // no such request and are skipped.
    Result<InvokeResult> InvokeFIM(const Ctx& ctx, const std::string& model, const std::string& prefix,
                                   const std::string& suffix) const;
    // The instruction form of a completion, for nodes or requests without a suffix.
    Result<InvokeResult> InvokePrefixCompletion(const Ctx& ctx, const std::string& model, const std::string& system,
                                                const std::string& prefix) const;

    // Live nodes for the model, least loaded first, a node's probe round trip counting as load
    // (100 ms as much as a full load); all live nodes when none lists it.
    Result<std::vector<registry::Node>> pickRanked(const std::string& model) const;

    const net::HttpClient& client() const { return client_; }
    registry::Registry& registry() const { return reg_; }

private:
    // Runs one node call under a stall watch; a node found stalled is taken out of rotation
    // and the call's error says so.
    template <typename Call>
    Result<InvokeResult> watched(const Ctx& ctx, const registry::Node& node, Call&& call) const;
    // One node's call; sets `delivered` once something reached the caller.
    using NodeCall = std::function<Result<InvokeResult>(const registry::Node&, bool& delivered)>;
    // The ranked nodes in turn until one answers; a streamed call stays with a node that has
    // delivered anything, and only a plain one adds the tokens to the node.
    Result<InvokeResult> failover(const Ctx& ctx, const std::string& model, bool streamed, const NodeCall& call) const;
    Result<InvokeResult> invokeNodeChat(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                        const ChatCall& call, const DeltaFn* on_delta) const;
    Result<InvokeResult> invokeNode(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                    const std::string& prompt) const;
    Result<InvokeResult> invokeNodeStream(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                          const std::string& prompt, const ChunkFn& on_chunk) const;
    Result<InvokeResult> invokeOllama(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                      const std::string& prompt, Clock::time_point start) const;
    // POST /api/chat with the encoded `body`; streamed when `on_delta` is given.
    Result<InvokeResult> invokeOllamaChat(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                          std::string body, const DeltaFn* on_delta, Clock::time_point start) const;
    Result<InvokeResult> invokeOllamaFIM(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                         const std::string& prefix, const std::string& suffix) const;
    Result<InvokeResult> invokeOllamaStream(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                            const std::string& prompt, const ChunkFn& on_chunk,
                                            Clock::time_point start) const;

    registry::Registry& reg_;
    net::HttpClient client_;
    config::ProviderConfig provider_;  // as the configuration file had it; kept for later use
    std::chrono::nanoseconds stall_after_;
};

}  // namespace kw::dispatch
