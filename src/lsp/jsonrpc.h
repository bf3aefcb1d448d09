#pragma once
// JSON-RPC as language servers speak it: Content-Length framing (see rpc/framing.h), bodies
// in key order, errors named "lsp".

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rpc/encode.h"
#include "rpc/framing.h"
#include "rpc/message.h"

namespace kw::lsp {

inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;
inline constexpr size_t kMaxHeaderBytes = rpc::FrameReader::kMaxHeaderBytes;

using rpc::append_frame;
using rpc::ByteSource;
using rpc::Envelope;
using rpc::RpcError;  // text(): "lsp error <code>: <message>"

class FrameReader : public rpc::FrameReader {
public:
    explicit FrameReader(ByteSource source, size_t max_body = kMaxMessageBytes)
        : rpc::FrameReader(std::move(source), "lsp", max_body) {}
};

// "lsp: decode message: ..." when the body is not a JSON object of the envelope's shape.
inline Result<Envelope> decode_envelope(std::string_view body) { return rpc::decode_envelope(body, "lsp", "lsp"); }

inline std::string encode_request(int64_t id, std::string_view method, const nlohmann::json& params) {
    return rpc::encode_request(rpc::Wire::framed, id, method, params);
}
inline std::string encode_notification(std::string_view method, const nlohmann::json& params) {
    return rpc::encode_notification(rpc::Wire::framed, method, params);
}
inline std::string encode_reply(const nlohmann::json& id, const nlohmann::json& result) {
    return rpc::encode_result(rpc::Wire::framed, id, result);
}

}  // namespace kw::lsp
