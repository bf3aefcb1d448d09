#pragma once
// The JSON text of our messages. Framed messages list their fields in key order (as the
// language server client always wrote them), lines in the order the fields are written
// here; neither carries its pipe framing (see `frame`). Text with invalid UTF-8 (a file read
// from disk) goes out as U+FFFD instead of failing the message.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rpc/framing.h"

namespace kw::rpc {

// Params are left out when null.
std::string encode_request(Wire wire, int64_t id, std::string_view method, const nlohmann::json& params);
std::string encode_notification(Wire wire, std::string_view method, const nlohmann::json& params);
// A null result is written out: a response carries either a result or an error.
std::string encode_result(Wire wire, const nlohmann::json& id, const nlohmann::json& result);
std::string encode_error(Wire wire, const nlohmann::json& id, int64_t code, std::string_view message);

}  // namespace kw::rpc
