#include "dispatch/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/gotext.h"
#include "dispatch/context_window.h"

namespace kw::dispatch {

bool is_local_provider(const std::string& name) {
    return name == "local" || name == "local (auto)" || name == "ollama" || name == "lmstudio" || name == "airllm";
}

json::Value to_json(const LegResult& leg) {
    json::Value v = json::Value::object();
    v["provider"] = leg.Provider;
    if (!leg.NodeID.empty()) v["node_id"] = leg.NodeID;
    if (!leg.Model.empty()) v["model"] = leg.Model;
    v["duration_ms"] = leg.DurationMs;
    v["ok"] = leg.OK;
    if (!leg.Error.empty()) v["error"] = leg.Error;
    return v;
}

Pool::Pool(registry::Registry& reg, Dispatcher& dis, Remote& remote, std::string backend)
    : reg_(reg), dis_(dis), remote_(remote), backend_(std::move(backend)) {}

std::string Pool::Backend() const {
    std::shared_lock lock(mu_);
    return backend_;
}

Status Pool::SetBackend(const std::string& kind) {
    if (kind != "ollama" && kind != "lmstudio" && kind != "airllm" && kind != "remote")
        return Error("unknown backend " + quote(kind) + " (use ollama, lmstudio, airllm, or remote)");
    std::unique_lock lock(mu_);
    backend_ = kind;
    return {};
}

bool Pool::shouldUseRemote(const std::string& provider) const {
    if (is_local_provider(provider)) return false;
    if (!provider.empty()) return true;
    if (Backend() == "remote") return true;
    if (reg_.HasHealthy()) return false;
    return remote_.HasAny();
}

Result<InvokeResult> Pool::Execute(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                   const std::string& provider) const {
    if (shouldUseRemote(provider)) return remote_.Invoke(ctx, provider, model, prompt);
    return dis_.InvokeRich(ctx, model, prompt);
}

Result<InvokeResult> Pool::ExecuteStream(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                         const std::string& provider, const ChunkFn& on_chunk) const {
    if (shouldUseRemote(provider)) return remote_.InvokeStream(ctx, provider, model, prompt, on_chunk);
    return dis_.InvokeStream(ctx, model, prompt, on_chunk);
}

Result<EmbedResult> Pool::ExecuteEmbed(const Ctx& ctx, const std::string& model, const std::vector<std::string>& inputs,
                                       const std::string& provider) const {
    if (shouldUseRemote(provider)) return remote_.Embed(ctx, provider, model, inputs);
    return dis_.Embed(ctx, model, inputs);
}

namespace {

struct Outcome {
    Result<InvokeResult> result = Error("");
    LegResult leg;
};

// Room for both legs' outcomes, so a leg never waits for the caller to take its outcome.
struct OutcomeQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Outcome> items;

    void push(Outcome o) {
        {
            std::lock_guard lock(mu);
            items.push_back(std::move(o));
        }
        cv.notify_all();
    }
    Outcome pop() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !items.empty(); });
        Outcome o = std::move(items.front());
        items.pop_front();
        return o;
    }
};

LegResult leg_of(const std::string& provider, const Result<InvokeResult>& r, bool local) {
    LegResult leg;
    leg.Provider = provider;
    if (r) {
        leg.OK = true;
        leg.Model = r->Model;
        leg.DurationMs = r->DurationMs;
        if (local) leg.NodeID = r->NodeID;
    } else {
        leg.Error = r.error().message();
    }
    return leg;
}

}  // namespace

Result<InvokeResult> Pool::ExecuteHybrid(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                         std::vector<LegResult>* legs_out) const {
    return hybrid(
        ctx, prompt, [&](const Ctx& c) { return dis_.InvokeRich(c, model, prompt); },
        [&](const Ctx& c) { return remote_.Invoke(c, "", "", prompt); }, legs_out);
}

Result<InvokeResult> Pool::ExecuteChat(const Ctx& ctx, const std::string& model, const ChatCall& call,
                                       const std::string& provider) const {
    if (shouldUseRemote(provider)) return remote_.InvokeChat(ctx, provider, model, call);
    return dis_.InvokeChat(ctx, model, call);
}

Result<InvokeResult> Pool::ExecuteChatStream(const Ctx& ctx, const std::string& model, const ChatCall& call,
                                             const std::string& provider, const DeltaFn& on_delta) const {
    if (shouldUseRemote(provider)) return remote_.InvokeChatStream(ctx, provider, model, call, on_delta);
    return dis_.InvokeChatStream(ctx, model, call, on_delta);
}

Result<InvokeResult> Pool::ExecuteHybridChat(const Ctx& ctx, const std::string& model, const ChatCall& call,
                                             std::vector<LegResult>* legs_out) const {
    return hybrid(
        ctx, call.text(), [&](const Ctx& c) { return dis_.InvokeChat(c, model, call); },
        [&](const Ctx& c) { return remote_.InvokeChat(c, "", "", call); }, legs_out);
}

Result<InvokeResult> Pool::hybrid(const Ctx& ctx, const std::string& text, const LegCall& local_call,
                                  const LegCall& remote_call, std::vector<LegResult>* legs_out) const {
    std::vector<LegResult> legs;
    auto give_legs = [&] {
        if (legs_out) *legs_out = legs;
    };

    if (classifyDifficulty(text) == "easy" && reg_.HasHealthy()) {
        auto local = local_call(ctx);
        if (local) {
            legs.push_back(leg_of("local", local, true));
            give_legs();
            return local;
        }
    }

    Ctx race = ctx.with_cancel();
    OutcomeQueue queue;
    // A leg always reports, even when its call throws, or the race would wait forever.
    auto guarded = [](auto&& call) -> Result<InvokeResult> {
        try {
            return call();
        } catch (const std::exception& e) {
            return Error(std::string("internal error: ") + e.what());
        }
    };
    std::thread local_leg([&] {
        auto r = guarded([&] { return local_call(race); });
        queue.push({r, leg_of("local", r, true)});
    });
    std::thread remote_leg([&] {
        Result<InvokeResult> r = guarded([&]() -> Result<InvokeResult> {
            if (!remote_.HasAny()) return Error("no remote provider configured").with_status(404);
            return remote_call(race);
        });
        std::string provider = r && !r->Provider.empty() ? r->Provider : "remote";
        queue.push({r, leg_of(provider, r, false)});
    });

    std::string failures;
    Result<InvokeResult> winner = Error("");
    bool won = false;
    // A run that nothing could take is told as such: every leg found nothing to serve it.
    bool nothing_serves = true;
    for (int i = 0; i < 2 && !won; ++i) {
        Outcome o = queue.pop();
        legs.push_back(o.leg);
        if (o.result) {
            winner = std::move(o.result);
            won = true;
        } else {
            if (o.result.error().status() != 404) nothing_serves = false;
            if (!failures.empty()) failures += "; ";
            failures += o.leg.Provider + ": " + (o.leg.Error.empty() ? "no result" : o.leg.Error);
        }
    }
    race.cancel();
    // The loser's request was just cancelled, so joining waits only for it to unwind.
    local_leg.join();
    remote_leg.join();
    give_legs();
    if (won) return winner;
    return Error("hybrid: all legs failed (" + failures + ")").with_status(nothing_serves ? 404 : 0);
}

}  // namespace kw::dispatch
