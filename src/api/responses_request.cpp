/*
 * Turns the JSON body of a Responses API request into a chat completions body, plus the fields the
 * answer repeats. read_responses_request parses the body, refuses what depends on stored state,
 * then hands input, tools, tool choice and text format to one helper each and gathers the results
 * in `chat`. Messages are built in input order in one array, so a function call can attach to the
 * message before it. The first error from a helper ends the read and becomes the result.
 */
#include "api/responses_request.h"

#include "base/gotext.h"
#include "base/json_in.h"
#include "dispatch/answer_builder.h"

namespace kw::api {

namespace {

using Json = nlohmann::json;

// Gives an empty string when `obj` is not an object, the key is absent or the value is not a
// string, so callers treat {"name": 5} just like a missing name.
std::string str(const Json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A null value counts as absent. Callers test a key with this before they index a const object,
// since operator[] on a const nlohmann object requires the key to exist.
bool has(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key) && !obj[key].is_null(); }

// Input parts become chat parts: text of either side, images by address or inline data.
Result<Json> content_of(const Json& content) {
    if (content.is_string()) return content;
    if (!content.is_array()) return Error("message content must be text or an array of parts");
    Json parts = Json::array();
    for (const auto& p : content) {
        std::string type = str(p, "type");
        if (type == "input_text" || type == "output_text" || type == "text") {
            parts.push_back({{"type", "text"}, {"text", str(p, "text")}});
        } else if (type == "input_image") {
            // The address is a plain string in the input but sits inside an object in chat form:
            // "image_url": "u" becomes "image_url": {"url": "u"}.
            std::string url = str(p, "image_url");
            if (url.empty()) return Error("input_image parts need \"image_url\" (file ids are not supported)");
            parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
        } else if (type == "refusal") {
            parts.push_back({{"type", "text"}, {"text", str(p, "refusal")}});
        } else {
            return Error("content part type " + quote(type) + " is not supported");
        }
    }
    return parts;
}

// The assistant message that function calls join: the one just before, if it is one.
Json& assistant_for_calls(Json& messages) {
    // Emptiness is tested first because back() must not be called on an empty array. A message
    // made here has null content, as it carries only calls.
    if (messages.empty() || str(messages.back(), "role") != "assistant" || has(messages.back(), "tool_call_id"))
        messages.push_back({{"role", "assistant"}, {"content", nullptr}});
    // The reference points into the array, so it is good only until the next message is pushed.
    return messages.back();
}

// Stops at the first bad item and leaves the earlier ones in `messages`; the caller drops the
// array on failure. Calls A and B followed by their outputs add three messages: one assistant
// message with two tool_calls, then two tool messages tied to them by call_id.
Status add_items(const Json& input, Json& messages) {
    if (input.is_string()) {
        messages.push_back({{"role", "user"}, {"content", input}});
        return {};
    }
    if (!input.is_array()) return Error("\"input\" must be text or an array of items");
    for (const auto& item : input) {
        if (!item.is_object()) return Error("each input item must be an object");
        std::string type = str(item, "type");
        if (type.empty() || type == "message") {
            std::string role = str(item, "role");
            if (role != "user" && role != "assistant" && role != "system" && role != "developer")
                return Error("input message role must be user, assistant, system or developer");
            auto content = content_of(has(item, "content") ? item["content"] : Json(""));
            if (!content) return content.error();
            messages.push_back({{"role", role}, {"content", std::move(*content)}});
        } else if (type == "function_call") {
            std::string call_id = str(item, "call_id");
            if (call_id.empty() || str(item, "name").empty())
                return Error("function_call items need \"call_id\" and \"name\"");
            Json& m = assistant_for_calls(messages);
            if (!m.contains("tool_calls")) m["tool_calls"] = Json::array();
            std::string args = str(item, "arguments");
            m["tool_calls"].push_back({{"id", call_id}, {"type", "function"},
                                       {"function", {{"name", str(item, "name")}, {"arguments", args.empty() ? "{}" : args}}}});
        } else if (type == "function_call_output") {
            std::string call_id = str(item, "call_id");
            if (call_id.empty()) return Error("function_call_output items need \"call_id\"");
            // A missing output reads as empty text. The conditional makes a temporary, and binding
            // it to a const reference keeps it alive to the end of this block.
            const Json& output = has(item, "output") ? item["output"] : Json("");
            std::string text = output.is_string() ? output.get<std::string>() : dispatch::content_text(output);
            messages.push_back({{"role", "tool"}, {"tool_call_id", call_id}, {"content", text}});
        } else if (type == "reasoning") {
            // Since nothing is pushed, calls before and after a reasoning item still join the same
            // assistant message.
            continue;  // a model's earlier reasoning is not sent back to it
        } else {
            return Error("input item type " + quote(type) + " is not supported");
        }
    }
    return {};
}

// Moves each tool's flat fields one level down: {"type": "function", "name": "f"} becomes {"type":
// "function", "function": {"name": "f", ...}}. One tool of another type fails the whole list.
Result<Json> tools_of(const Json& tools) {
    if (!tools.is_array()) return Error("\"tools\" must be an array");
    Json out = Json::array();
    for (const auto& t : tools) {
        std::string type = str(t, "type");
        if (type != "function")
            return Error("tool type " + quote(type) + " is not supported; only function tools are");
        Json fn = {{"name", str(t, "name")}};
        if (has(t, "description")) fn["description"] = t["description"];
        fn["parameters"] = has(t, "parameters") ? t["parameters"] : Json{{"type", "object"}, {"properties", Json::object()}};
        if (has(t, "strict")) fn["strict"] = t["strict"];
        out.push_back({{"type", "function"}, {"function", std::move(fn)}});
    }
    return out;
}

Result<Json> tool_choice_of(const Json& choice) {
    if (choice.is_string()) return choice;
    if (str(choice, "type") == "function" && !str(choice, "name").empty())
        return Json{{"type", "function"}, {"function", {{"name", str(choice, "name")}}}};
    return Error("tool_choice must be \"none\", \"auto\", \"required\" or a function by name");
}

// A null result means plain text, and the caller then sets no response_format. For json_schema the
// fields move into a nested object, with "response" and an empty schema used when name or schema
// is absent.
Result<Json> response_format_of(const Json& format) {
    std::string type = str(format, "type");
    if (type == "text") return Json(nullptr);
    if (type == "json_object") return Json{{"type", "json_object"}};
    if (type == "json_schema") {
        Json spec = {{"name", str(format, "name").empty() ? "response" : str(format, "name")},
                     {"schema", has(format, "schema") ? format["schema"] : Json::object()}};
        if (has(format, "strict")) spec["strict"] = format["strict"];
        return Json{{"type", "json_schema"}, {"json_schema", std::move(spec)}};
    }
    return Error("text.format type must be \"text\", \"json_object\" or \"json_schema\"");
}

}  // namespace

Result<ResponsesInput> read_responses_request(const std::string& body) {
    auto doc = json::parse_json_body(body);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error("request body must be a JSON object");
    const Json& d = *doc;
    if (has(d, "previous_response_id"))
        return Error("previous_response_id is not supported: responses are not stored; send the whole conversation as input");
    if (has(d, "conversation")) return Error("conversation is not supported: send the whole conversation as input");
    Json chat = Json::object();
    ResponsesInput out;
    out.echo = Json::object();
    if (has(d, "model")) chat["model"] = d["model"];
    Json messages = Json::array();
    // Pushed before the input items, so the instructions stay the first message. Empty
    // instructions add no message and are not echoed.
    if (std::string instructions = str(d, "instructions"); !instructions.empty()) {
        messages.push_back({{"role", "system"}, {"content", instructions}});
        out.echo["instructions"] = instructions;
    }
    if (Status st = add_items(has(d, "input") ? d["input"] : Json(""), messages); !st) return st.error();
    chat["messages"] = std::move(messages);
    if (has(d, "tools")) {
        auto tools = tools_of(d["tools"]);
        if (!tools) return tools.error();
        // An empty tool list is left out of the chat body but still echoed, in the request's own
        // flat form.
        if (!tools->empty()) chat["tools"] = std::move(*tools);
        out.echo["tools"] = d["tools"];
    }
    if (has(d, "tool_choice")) {
        auto choice = tool_choice_of(d["tool_choice"]);
        if (!choice) return choice.error();
        chat["tool_choice"] = std::move(*choice);
        out.echo["tool_choice"] = d["tool_choice"];
    }
    if (has(d, "max_output_tokens")) chat["max_tokens"] = d["max_output_tokens"];
    // `stream` and `provider` go to the chat body only, while the echo keeps max_output_tokens
    // under its original name.
    for (const char* key : {"temperature", "top_p", "parallel_tool_calls", "stream", "provider"})
        if (has(d, key)) chat[key] = d[key];
    for (const char* key : {"temperature", "top_p", "parallel_tool_calls", "max_output_tokens"})
        if (has(d, key)) out.echo[key] = d[key];
    if (has(d, "text") && has(d["text"], "format")) {
        auto format = response_format_of(d["text"]["format"]);
        if (!format) return format.error();
        if (!format->is_null()) chat["response_format"] = std::move(*format);
        out.echo["text"] = d["text"];
    }
    // Streamed chat completions report token usage only when asked to. The comparison holds for
    // the JSON value true alone, not for "true" or 1.
    if (has(d, "stream") && d["stream"] == true) chat["stream_options"] = {{"include_usage", true}};
    out.chat_body = dispatch::dump_json(chat);
    return out;
}

}  // namespace kw::api
