/*
 * Builds JSON-RPC 2.0 requests, notifications, results and errors as text, without the framing.
 * The public functions hand `encode` a lambda that fills in the fields; it is generic because the
 * wire decides which JSON type it gets.
 */
#include "rpc/encode.h"

namespace kw::rpc {

namespace {

template <class Json>
std::string dump(const Json& m) {
    // Compact, on one line. Invalid UTF-8 is replaced with U+FFFD, where the default handler would
    // throw.
    return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the message in the key order its wire uses.
template <class Build>
std::string encode(Wire wire, Build build) {
    if (wire == Wire::framed) {
        // This type sorts its keys, so a request reads id, jsonrpc, method, params; the ordered
        // one below keeps the order of assignment, jsonrpc first.
        nlohmann::json m;
        build(m);
        return dump(m);
    }
    nlohmann::ordered_json m;
    build(m);
    return dump(m);
}

}  // namespace

std::string encode_request(Wire wire, int64_t id, std::string_view method, const nlohmann::json& params) {
    return encode(wire, [&](auto& m) {
        m["jsonrpc"] = "2.0";
        m["id"] = id;
        m["method"] = method;
        if (!params.is_null()) m["params"] = params;
    });
}

std::string encode_notification(Wire wire, std::string_view method, const nlohmann::json& params) {
    return encode(wire, [&](auto& m) {
        m["jsonrpc"] = "2.0";
        m["method"] = method;
        if (!params.is_null()) m["params"] = params;
    });
}

std::string encode_result(Wire wire, const nlohmann::json& id, const nlohmann::json& result) {
    return encode(wire, [&](auto& m) {
        m["jsonrpc"] = "2.0";
        m["id"] = id;
        m["result"] = result;
    });
}

std::string encode_error(Wire wire, const nlohmann::json& id, int64_t code, std::string_view message) {
    return encode(wire, [&](auto& m) {
        m["jsonrpc"] = "2.0";
        m["id"] = id;
        m["error"] = {{"code", code}, {"message", message}};
    });
}

}  // namespace kw::rpc
