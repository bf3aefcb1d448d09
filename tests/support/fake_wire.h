#pragma once
// The fake model server's shared pieces of wire format.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "support/fake_model_server.h"

namespace kw::testing::fake {

// The scripted answer for a prompt, and whether a prompt rule chose it.
std::pair<std::string, bool> answer_for(const FakeScript& s, const std::string& prompt);
// The chat messages' contents, one per line, for matching prompt rules.
std::string chat_prompt(const nlohmann::json& req);
// The pieces a streamed answer is sent in.
std::vector<std::string> pieces_of(const FakeScript& s, const std::string& text, bool by_rule);
std::string iso_now();
// The time a streamed piece carries instead of its text (see FakeScript::stamp_chunks).
std::string stamp(const FakeScript& s);
void write_json(net::ResponseWriter& w, int status, const nlohmann::json& body);
bool knows_model(const FakeScript& s, const std::string& model);
// The texts of an embedding request's `input` (a string or a list).
std::vector<std::string> inputs_of(const nlohmann::json& req);
// Little-endian float32 values in base64, as OpenAI's encoding_format "base64" gives them.
std::string base64_floats(const std::vector<float>& v);

}  // namespace kw::testing::fake
