#include <chrono>

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "base/json_in.h"
#include "base/strings.h"

namespace kw::api {

Result<ChatRequest> decode_chat_request(const std::string& body) {
    auto doc = json::parse_json_body(body);
    if (!doc) return doc.error();
    ChatRequest req;
    nlohmann::json messages;
    json::ObjectDecoder d(*doc, "api.ChatRequest");
    d.field("model", &req.model)
        .field("messages", &messages)
        .field("chain", &req.chain)
        .field("provider", &req.provider)
        .field("stream", &req.stream)
        .field("client_id", &req.client_id);
    if (!d.status()) return d.status().error();
    if (messages.is_array()) {
        for (const auto& m : messages) {
            ChatMessage msg;
            json::ObjectDecoder md(m, "api.ChatMessage");
            md.field("role", &msg.role).field("content", &msg.content).field("reasoning_content", &msg.reasoning_content);
            if (!md.status()) return md.status().error();
            req.messages.push_back(std::move(msg));
        }
    } else if (!messages.is_null()) {
        return Error(std::string("json: cannot unmarshal ") + json::kind_of(messages) +
                     " into Go struct field ChatRequest.messages of type []api.ChatMessage");
    }
    return req;
}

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

json::Value buildResponse(const std::string& task_id, const std::string& model, const std::string& content,
                          const std::string& reasoning, bool grounded) {
    json::Value message = json::Value::object();
    message["role"] = "assistant";
    message["content"] = content;
    if (!reasoning.empty()) message["reasoning_content"] = reasoning;
    json::Value choice = json::Value::object();
    choice["index"] = 0;
    choice["message"] = std::move(message);
    json::Value usage = json::Value::object();
    usage["prompt_tokens"] = 0;
    usage["completion_tokens"] = 0;
    usage["total_tokens"] = 0;
    json::Value v = json::Value::object();
    v["id"] = "chatcmpl-" + task_id;
    v["object"] = "chat.completion";
    v["created"] = unix_seconds();
    v["model"] = model;
    v["choices"] = json::Value::array({std::move(choice)});
    v["usage"] = std::move(usage);
    v["grounded"] = grounded;
    return v;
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
