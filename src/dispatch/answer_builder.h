#pragma once
// Gathers a structured answer as it arrives — text, reasoning and tool calls, whole or in
// fragments — passing each piece on in OpenAI's delta form, with the bounds a model's
// output is held to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dispatch/chat_call.h"
#include "dispatch/invoke_result.h"

namespace kw::dispatch {

class AnswerBuilder {
public:
    // `on_delta` may be null (a whole answer).
    explicit AnswerBuilder(const DeltaFn* on_delta) : on_delta_(on_delta) {}

    // Fail once the answer's text and reasoning together pass kMaxAnswerBytes.
    Status add_content(std::string_view piece);
    Status add_reasoning(std::string_view piece);
    // A fragment of the call the server numbers `server_index`; id and name are taken from
    // the first fragment that has them. A call without an id is given one.
    Status add_tool_fragment(int server_index, std::string_view id, std::string_view name, std::string_view arguments);
    // A whole call (servers that send each call in one piece).
    Status add_tool_call(std::string_view id, std::string_view name, std::string_view arguments);
    void set_finish_reason(std::string reason) { finish_ = std::move(reason); }
    void set_usage(int prompt_tokens, int completion_tokens);

    // Whether any piece went to the delta receiver.
    bool delivered() const { return delivered_; }
    bool has_tool_calls() const { return !calls_.empty(); }

    // The answer; a text made of reasoning alone becomes the text, and the finish reason is
    // "tool_calls" whenever calls came.
    InvokeResult take();

private:
    void emit(const ChatDelta& d);

    const DeltaFn* on_delta_;
    bool delivered_ = false;
    std::string content_;
    std::string reasoning_;
    std::vector<ToolCall> calls_;
    std::vector<int> server_index_;  // the server's number of each call in calls_
    size_t argument_bytes_ = 0;
    std::string finish_;
    int prompt_tokens_ = 0;
    int completion_tokens_ = 0;
};

// The text of a message's `content`: a string as it is, the text parts of an array joined
// by line ends, anything else empty.
std::string content_text(const nlohmann::json& content);

// A model server's answer (a whole body or one streamed line) as JSON, or nothing when it is
// not JSON or lies outside the bounds a model's output is held to: the tool call arguments
// in it are the model's own writing, and copying or printing a document recurses once per
// level.
std::optional<nlohmann::json> parse_answer(std::string_view text);

// JSON text of a value that came from a peer (invalid UTF-8 replaced, never throws).
std::string dump_json(const nlohmann::json& v);

}  // namespace kw::dispatch
