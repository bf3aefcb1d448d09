// The agent model's answer to one turn: a JSON plan object somewhere in free text.
#include <cstdint>
#include <string>

#include "agent/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw;
    auto plan = agent::parsePlan(std::string(reinterpret_cast<const char*>(data), size));
    if (!plan) return 0;
    for (const auto& call : plan->tools) (void)call.params.size();
    return 0;
}
