#pragma once
// JSON-RPC as MCP servers speak it over standard input and output: one JSON message per
// line (see rpc/framing.h); servers that frame their messages with Content-Length headers,
// as language servers do, are understood too, and we always write lines. Errors are named
// "mcpclient".

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rpc/encode.h"
#include "rpc/framing.h"
#include "rpc/message.h"

namespace kw::mcpclient {

inline constexpr size_t kMaxMessageBytes = size_t{8} << 20;

using rpc::ByteSource;
using rpc::Envelope;

class MessageReader : public rpc::MessageReader {
public:
    explicit MessageReader(ByteSource source, size_t max_message = kMaxMessageBytes)
        : rpc::MessageReader(std::move(source), "mcpclient", max_message) {}
};

// "mcpclient: decode message: ..." when the text is not a JSON object of that shape.
inline Result<Envelope> decode_envelope(std::string_view text) {
    return rpc::decode_envelope(text, "mcpclient", "mcp");
}

// One line each, ending in "\n". Params are left out when null.
inline std::string encode_request(int64_t id, std::string_view method, const nlohmann::json& params) {
    return rpc::frame(rpc::Wire::line, rpc::encode_request(rpc::Wire::line, id, method, params));
}
inline std::string encode_notification(std::string_view method, const nlohmann::json& params) {
    return rpc::frame(rpc::Wire::line, rpc::encode_notification(rpc::Wire::line, method, params));
}
inline std::string encode_result(const nlohmann::json& id, const nlohmann::json& result) {
    return rpc::frame(rpc::Wire::line, rpc::encode_result(rpc::Wire::line, id, result));
}
inline std::string encode_error(const nlohmann::json& id, int64_t code, std::string_view message) {
    return rpc::frame(rpc::Wire::line, rpc::encode_error(rpc::Wire::line, id, code, message));
}

}  // namespace kw::mcpclient
