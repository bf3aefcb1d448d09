// Node addresses as users type them into the nodes panel.
#include <cstdint>
#include <string>

#include "api/node_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw;
    std::string typed(reinterpret_cast<const char*>(data), size);
    if (auto hp = api::splitHostPort(typed)) {
        // What the reader makes of an address it normalised must be that address again.
        auto again = api::splitHostPort(hp->normal);
        if (!again || again->host != hp->host || again->port != hp->port) __builtin_trap();
    }
    (void)api::hostOnly(typed);
    return 0;
}
