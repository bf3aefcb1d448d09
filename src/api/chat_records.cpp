#include <chrono>

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "base/json_in.h"
#include "base/json_out.h"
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

std::string buildResponse(const std::string& task_id, const std::string& model, const std::string& content,
                          const std::string& reasoning, bool grounded, const json::Value* served_by) {
    // Written directly: this is every plain chat answer, and building a Value first costs
    // a few dozen allocations for a record whose shape never changes.
    std::string out;
    out.reserve(192 + task_id.size() + model.size() + content.size() + reasoning.size());
    out += "{\"id\":";
    json::append_string(out, "chatcmpl-" + task_id);
    out += ",\"object\":\"chat.completion\",\"created\":";
    out += std::to_string(unix_seconds());
    out += ",\"model\":";
    json::append_string(out, model);
    out += ",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
    json::append_string(out, content);
    if (!reasoning.empty()) {
        out += ",\"reasoning_content\":";
        json::append_string(out, reasoning);
    }
    out += "}}],\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0,\"total_tokens\":0}";
    if (served_by) {
        out += ",\"served_by\":";
        out += json::encode_compact(*served_by);
    }
    out += grounded ? ",\"grounded\":true}\n" : ",\"grounded\":false}\n";
    return out;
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
