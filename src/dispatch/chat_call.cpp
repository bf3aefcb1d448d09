#include "dispatch/answer_builder.h"
#include "dispatch/chat_call.h"

#include "base/ids.h"
#include "base/json_untrusted.h"

namespace kw::dispatch {

std::string new_tool_call_id() { return "call_" + random_hex(12); }

std::string content_text(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    bool first = true;
    for (const auto& part : content) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        auto text = part.find("text");
        if (type == part.end() || *type != "text" || text == part.end() || !text->is_string()) continue;
        if (!first) out += "\n";
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

std::optional<nlohmann::json> parse_answer(std::string_view text) {
    // The answer's own few levels around arguments as deep as a model's output may be.
    return kw::json::parse_untrusted(text, {kMaxAnswerBytes + (1 << 20), kw::json::kModelOutputBounds.max_depth + 8});
}

std::string dump_json(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string ChatCall::text() const {
    std::string out;
    if (!messages.is_array()) return out;
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        auto it = m.find("content");
        if (it != m.end()) out += content_text(*it) + "\n";
    }
    return out;
}

void AnswerBuilder::emit(const ChatDelta& d) {
    if (!on_delta_) return;
    delivered_ = true;
    (*on_delta_)(d);
}

namespace {

Status check_answer_size(size_t bytes) {
    if (bytes > kMaxAnswerBytes) return Error("model answer exceeds 64 MiB");
    return {};
}

}  // namespace

Status AnswerBuilder::add_content(std::string_view piece) {
    if (piece.empty()) return {};
    if (Status st = check_answer_size(content_.size() + reasoning_.size() + piece.size()); !st) return st;
    content_ += piece;
    ChatDelta d;
    d.content = piece;
    emit(d);
    return {};
}

Status AnswerBuilder::add_reasoning(std::string_view piece) {
    if (piece.empty()) return {};
    if (Status st = check_answer_size(content_.size() + reasoning_.size() + piece.size()); !st) return st;
    reasoning_ += piece;
    ChatDelta d;
    d.reasoning = piece;
    emit(d);
    return {};
}

Status AnswerBuilder::add_tool_fragment(int server_index, std::string_view id, std::string_view name,
                                        std::string_view arguments) {
    size_t at = calls_.size();
    for (size_t i = 0; i < calls_.size(); ++i)
        if (server_index_[i] == server_index) at = i;
    ChatDelta d;
    d.tool_index = static_cast<int>(at);
    if (at == calls_.size()) {
        if (calls_.size() >= kMaxToolCalls) return Error("model answer holds more than " + std::to_string(kMaxToolCalls) + " tool calls");
        calls_.push_back({id.empty() ? new_tool_call_id() : std::string(id), std::string(name), ""});
        server_index_.push_back(server_index);
        d.tool_id = calls_.back().id;
        d.tool_name = calls_.back().name;
    } else if (calls_[at].name.empty() && !name.empty()) {
        calls_[at].name = name;
        d.tool_name = calls_[at].name;
    }
    argument_bytes_ += arguments.size();
    if (argument_bytes_ > kMaxToolArgumentBytes) return Error("model answer's tool call arguments exceed 4 MiB");
    calls_[at].arguments += arguments;
    d.tool_arguments = arguments;
    emit(d);
    return {};
}

Status AnswerBuilder::add_tool_call(std::string_view id, std::string_view name, std::string_view arguments) {
    // Whole calls are numbered by their place in the answer.
    return add_tool_fragment(-1 - static_cast<int>(calls_.size()), id, name, arguments);
}

void AnswerBuilder::set_usage(int prompt_tokens, int completion_tokens) {
    prompt_tokens_ = prompt_tokens;
    completion_tokens_ = completion_tokens;
}

InvokeResult AnswerBuilder::take() {
    InvokeResult out;
    if (content_.empty() && !reasoning_.empty() && calls_.empty()) {
        // Reasoning models sometimes answer in the reasoning field alone; that is then the
        // answer, and a streamed one gets it as text too.
        ChatDelta d;
        d.content = reasoning_;
        emit(d);
        out.Content = std::move(reasoning_);
    } else {
        out.Content = std::move(content_);
        out.Reasoning = std::move(reasoning_);
    }
    out.ToolCalls = std::move(calls_);
    out.FinishReason = !out.ToolCalls.empty() ? "tool_calls" : finish_.empty() ? "stop" : finish_;
    out.PromptTokens = prompt_tokens_;
    out.CompletionTokens = completion_tokens_;
    return out;
}

}  // namespace kw::dispatch
