/*
 * Keeps the table of callable tools and turns what a tool returns or throws into a ToolResult.
 * Register fills two maps under the exclusive lock; Execute copies the function and counter
 * pointer out under the shared lock and lets go before the call, so a slow tool holds up no
 * registration. The listing methods hand back copies that later registrations leave unchanged.
 */
#include "tools/registry.h"

#include <exception>
#include <mutex>

#include "base/gotext.h"

namespace kw::tools {

json::Value ToolResult::to_json() const {
    json::Value v = json::Value::object();
    v["success"] = success;
    v["output"] = output;
    if (!error.empty()) v["error"] = error;
    if (proposed) {
        json::Value p = json::Value::object();
        p["path"] = proposed->path;
        p["kind"] = proposed->kind;
        p["before"] = proposed->before;
        p["after"] = proposed->after;
        v["proposed"] = std::move(p);
    }
    return v;
}

void Registry::Register(const std::string& name, const std::string& description, ToolFunc fn) {
    std::unique_lock lock(mu_);
    tools_[name] = Tool{name, description, std::move(fn)};
    // Only a name's first registration makes a counter, so each key in tools_ also has one and
    // at() in Execute cannot throw.
    if (!counters_.count(name)) counters_[name] = std::make_shared<std::atomic<uint64_t>>(0);
}

Result<ToolResult> Registry::Execute(const Ctx& ctx, const std::string& name, const Params& params) const {
    ToolFunc fn;
    Counter counter;
    {
        std::shared_lock lock(mu_);
        auto it = tools_.find(name);
        // Returns before the count, so unknown names never show up in Stats.
        if (it == tools_.end()) return Error("unknown tool " + quote(name));
        fn = it->second.fn;
        counter = counters_.at(name);
    }
    // Counted before the run, so calls that fail or throw are included.
    counter->fetch_add(1, std::memory_order_relaxed);
    // A tool is code from many hands (and from MCP servers); whatever goes wrong inside it
    // is that call's failure, never the caller's.
    try {
        auto res = fn(ctx, params);
        if (!res) return failed(res.error().message());
        return std::move(*res);
    } catch (const std::exception& e) {
        return failed(name + ": " + e.what());
    } catch (...) {
        return failed(name + ": tool failed");
    }
}

bool Registry::Has(const std::string& name) const {
    std::shared_lock lock(mu_);
    return tools_.count(name) > 0;
}

std::vector<std::string> Registry::List() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, _] : tools_) names.push_back(name);
    return names;
}

std::vector<Tool> Registry::Describe() const {
    std::shared_lock lock(mu_);
    std::vector<Tool> out;
    for (const auto& [_, t] : tools_) out.push_back(t);
    return out;
}

std::map<std::string, uint64_t> Registry::Stats() const {
    std::shared_lock lock(mu_);
    std::map<std::string, uint64_t> out;
    // Calls may be counting meanwhile, so the numbers need not belong to one instant; a tool never
    // called shows 0.
    for (const auto& [name, c] : counters_) out[name] = c->load(std::memory_order_relaxed);
    return out;
}

}  // namespace kw::tools
