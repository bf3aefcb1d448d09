#pragma once
// What the fake model server answers to chat requests that carry tools, tool results and
// format requests, the way the real servers' published APIs describe them: a model that
// calls the first offered tool (or the one it is told to) until it has a tool result, then
// answers from that result; JSON answers that fit the requested schema; and the checks
// real servers make of a conversation (a tool result must follow the call it answers).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw::testing {

struct FakeToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments;  // an object
};

struct FakeChatAnswer {
    std::string text;
    std::vector<FakeToolCall> calls;
};

// The dialect a conversation arrived in.
enum class ChatDialect { Ollama, OpenAI };

// A conversation a real server would refuse, with its message; empty when it is fine.
std::string refuse_conversation(const nlohmann::json& req, ChatDialect dialect);

// The answer to a chat with tools or a format. `fallback` is the text answer otherwise
// given; `tool_arguments` (JSON object text), when set, replaces the arguments drawn from
// the tool's schema.
FakeChatAnswer fake_chat_answer(const nlohmann::json& req, ChatDialect dialect, const std::string& fallback,
                                const std::string& tool_arguments);

// A value that fits a JSON schema: the first enum value, "fake" for strings, 1 for numbers,
// every listed property of an object.
nlohmann::json sample_of_schema(const nlohmann::json& schema);

}  // namespace kw::testing
