// Plans a planning model writes: fenced or bare JSON, an array or {"steps": [...]}, with
// any prose around it.
#include <cstdint>
#include <string>

#include "chain/planner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw;
    auto plan = chain::parsePlan(std::string(reinterpret_cast<const char*>(data), size));
    if (plan) (void)chain::planJSON(*plan);
    return 0;
}
