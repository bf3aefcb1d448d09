// An MCP server's standard output: one JSON message a line (or Content-Length frames), each
// decoded as a JSON-RPC envelope.
#include "chunked_reads.h"
#include "mcpclient/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_in_chunks<kw::mcpclient::MessageReader>(data, size, [](const std::string& body) {
        (void)kw::mcpclient::decode_envelope(body);
    });
    return 0;
}
