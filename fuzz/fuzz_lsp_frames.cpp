// A language server's standard output: Content-Length framing, then each body decoded as a
// JSON-RPC envelope.
#include "chunked_reads.h"
#include "lsp/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_in_chunks<kw::lsp::FrameReader>(data, size, [](const std::string& body) {
        (void)kw::lsp::decode_envelope(body);
    });
    return 0;
}
