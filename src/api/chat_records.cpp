#include <chrono>

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "base/strings.h"

namespace kw::api {

std::string lastUserMessage(const std::vector<ChatMessage>& messages, const std::string& fallback) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->role == "user" && !trim_space(it->content).empty()) return it->content;
    return fallback;
}

std::string join_messages(const std::vector<ChatMessage>& messages) {
    std::string prompt;
    for (const auto& m : messages) prompt += m.role + ": " + m.content + "\n";
    return prompt;
}

int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json::Value tool_call_json(const dispatch::ToolCall& call) {
    json::Value fn = json::Value::object();
    fn["name"] = call.name;
    fn["arguments"] = call.arguments;
    json::Value v = json::Value::object();
    v["id"] = call.id;
    v["type"] = "function";
    v["function"] = std::move(fn);
    return v;
}

ChatAnswer answer_of(const dispatch::InvokeResult& r) {
    ChatAnswer a;
    a.content = r.Content;
    a.reasoning = r.Reasoning;
    a.tool_calls = r.ToolCalls;
    if (!r.FinishReason.empty()) a.finish_reason = r.FinishReason;
    if (!a.tool_calls.empty()) a.finish_reason = "tool_calls";
    a.prompt_tokens = r.PromptTokens;
    a.completion_tokens = r.CompletionTokens;
    return a;
}

std::string buildResponse(const std::string& task_id, const std::string& model, const ChatAnswer& answer,
                          bool grounded, const json::Value* served_by) {
    // Written directly: this is every plain chat answer, and building a Value first costs
    // a few dozen allocations for a record whose shape never changes.
    std::string out;
    out.reserve(256 + task_id.size() + model.size() + answer.content.size() + answer.reasoning.size());
    out += "{\"id\":";
    json::append_string(out, "chatcmpl-" + task_id);
    out += ",\"object\":\"chat.completion\",\"created\":";
    out += std::to_string(unix_seconds());
    out += ",\"model\":";
    json::append_string(out, model);
    out += ",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
    // OpenAI's answers that only call tools have no text at all.
    if (answer.content.empty() && !answer.tool_calls.empty()) out += "null";
    else json::append_string(out, answer.content);
    if (!answer.reasoning.empty()) {
        out += ",\"reasoning_content\":";
        json::append_string(out, answer.reasoning);
    }
    if (!answer.tool_calls.empty()) {
        json::Value calls = json::Value::array();
        for (const auto& c : answer.tool_calls) calls.push_back(tool_call_json(c));
        out += ",\"tool_calls\":";
        out += json::encode_compact(calls);
    }
    out += "},\"finish_reason\":";
    json::append_string(out, answer.finish_reason);
    out += "}],\"usage\":{\"prompt_tokens\":" + std::to_string(answer.prompt_tokens) +
           ",\"completion_tokens\":" + std::to_string(answer.completion_tokens) +
           ",\"total_tokens\":" + std::to_string(answer.prompt_tokens + answer.completion_tokens) + "}";
    if (served_by) {
        out += ",\"served_by\":";
        out += json::encode_compact(*served_by);
    }
    out += grounded ? ",\"grounded\":true}\n" : ",\"grounded\":false}\n";
    return out;
}

std::string encode_cached_answer(const ChatAnswer& a) {
    json::Value v = json::Value::object();
    v["content"] = a.content;
    if (!a.reasoning.empty()) v["reasoning"] = a.reasoning;
    json::Value calls = json::Value::array();
    for (const auto& c : a.tool_calls) calls.push_back(tool_call_json(c));
    v["tool_calls"] = std::move(calls);
    v["finish_reason"] = a.finish_reason;
    return json::encode_compact(v);
}

ChatAnswer decode_cached_answer(const std::string& text) {
    ChatAnswer a;
    auto doc = json::parse_json_body(text);
    if (!doc || !doc->is_object()) return a;
    const auto& v = *doc;
    if (v.contains("content") && v["content"].is_string()) a.content = v["content"].get<std::string>();
    if (v.contains("reasoning") && v["reasoning"].is_string()) a.reasoning = v["reasoning"].get<std::string>();
    if (v.contains("finish_reason") && v["finish_reason"].is_string()) a.finish_reason = v["finish_reason"].get<std::string>();
    if (v.contains("tool_calls") && v["tool_calls"].is_array()) {
        for (const auto& c : v["tool_calls"]) {
            if (!c.is_object() || !c.contains("function") || !c["function"].is_object()) continue;
            dispatch::ToolCall call;
            call.id = c.value("id", "");
            call.name = c["function"].value("name", "");
            call.arguments = c["function"].value("arguments", "");
            a.tool_calls.push_back(std::move(call));
        }
    }
    return a;
}

store::Task new_chat_task(const ChatRequest& req, const std::string& prompt, const std::string& task_id) {
    store::Task task;
    task.id = task_id;
    task.client_id = req.client_id;
    task.prompt = prompt;
    task.model = req.model;
    task.chain = req.chain;
    return task;
}

std::string worker_label(const dispatch::InvokeResult& r) {
    return r.NodeID.empty() ? r.Provider : r.Provider + ":" + r.NodeID;
}

}  // namespace kw::api
