// The agent model's answer to one turn: a JSON plan object somewhere in free text.
#include <cstdint>
#include <string>

#include "agent/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw;
    auto plan = agent::parsePlan(std::string(reinterpret_cast<const char*>(data), size));
    if (!plan) return 0;
    // Copying and printing recurse per level: whatever parsed must survive both.
    for (const auto& call : plan->tools) {
        nlohmann::json copy = call.params;
        (void)copy.dump();
    }
    return 0;
}
