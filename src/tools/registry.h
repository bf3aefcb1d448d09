#pragma once
// The tool registry: tools by name, run on the caller's thread with no lock held, and a
// call counter per name.
//
// Thread safety: every operation may be called from any thread at any time. `mu_` guards
// the two maps; counters are atomics reached through shared pointers so that a call is
// counted without the lock. Tools are replaced, never removed, and a replaced tool keeps
// its counter.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tools/tool.h"

namespace kw::tools {

class Registry {
public:
    void Register(const std::string& name, const std::string& description, ToolFunc fn);

    // Runs the tool. Only an unregistered name is an error ("unknown tool %q"); a tool
    // that fails, returns an error or throws gives a result with success false.
    Result<ToolResult> Execute(const Ctx& ctx, const std::string& name, const Params& params) const;

    bool Has(const std::string& name) const;
    std::vector<std::string> List() const;       // sorted
    std::vector<Tool> Describe() const;          // sorted by name
    std::map<std::string, uint64_t> Stats() const;

private:
    using Counter = std::shared_ptr<std::atomic<uint64_t>>;
    mutable std::shared_mutex mu_;
    std::map<std::string, Tool> tools_;
    std::map<std::string, Counter> counters_;
};

}  // namespace kw::tools
