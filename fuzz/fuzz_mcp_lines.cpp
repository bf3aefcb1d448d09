// An MCP server's standard output: one JSON message a line (or Content-Length frames),
// each decoded as a JSON-RPC envelope. The first byte sets how many bytes each read hands
// over, so messages and headers split across reads are covered too.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "mcpclient/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw;
    if (size < 1) return 0;
    const size_t chunk = std::max<size_t>(1, data[0] & 0x3F);
    size_t pos = 1;
    mcpclient::MessageReader reader(
        [&](char* buf, size_t n) -> Result<size_t> {
            size_t k = std::min({n, chunk, size - pos});
            std::memcpy(buf, data + pos, k);
            pos += k;
            return k;
        },
        size_t{1} << 20);
    std::string body;
    for (int i = 0; i < 1000; ++i) {
        if (!reader.next(body)) break;
        (void)mcpclient::decode_envelope(body);
    }
    return 0;
}
