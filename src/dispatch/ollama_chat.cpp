/*
 * Translates between OpenAI-style chat calls and Ollama's /api/chat format. On the way out,
 * ollama_chat_body converts the messages, then adds tools, options and output format to one JSON
 * body; input that cannot be expressed is refused with status 400. On the way back,
 * read_ollama_chat takes a whole reply and read_ollama_chat_line one line of a stream. Both hand
 * the parsed document to read_message, which feeds the caller's AnswerBuilder, so a streamed
 * answer builds up in that one object across calls.
 */
#include "dispatch/ollama_chat.h"

#include <map>

#include "base/gotext.h"
#include "base/json_in.h"

namespace kw::dispatch {

namespace {

using nlohmann::json;

// Status 400 marks the failure as the request's own, unlike the plain errors given for unreadable
// model answers.
Error refuse(const std::string& message) { return Error(message).with_status(400); }

// Inline images ("data:image/png;base64,...") become Ollama's base64 list; Ollama fetches
// nothing itself.
Status add_images(const json& content, json& out) {
    if (!content.is_array()) return {};
    for (const auto& part : content) {
        if (kw::json::string_field(part, "type") != "image_url") continue;
        const json* image = kw::json::present_field(part, "image_url");
        // Accepts both shapes of the field: the URL as a plain string, or an object with a "url"
        // member. Anything else ends as a URL that fails the check below.
        std::string url = image && image->is_string() ? image->get<std::string>() : image ? kw::json::string_field(*image, "url") : "";
        size_t comma = url.find(',');
        if (!url.starts_with("data:") || comma == std::string::npos || url.substr(0, comma).find(";base64") == std::string::npos)
            return refuse("image parts for Ollama-style nodes must carry the image inline as a base64 data: URL");
        // Only the part after the first comma is sent: "data:image/png;base64,AAAA" adds "AAAA".
        // The first push creates the "images" array, so messages without images do not carry the
        // key.
        out["images"].push_back(url.substr(comma + 1));
    }
    return {};
}

// OpenAI clients send arguments as JSON text, while the body built here carries an object. An
// object passes unchanged, text is parsed, and blank text or a value of another type becomes {}.
// Text that parses to something else, such as "[1]", is refused.
Result<json> arguments_object(const json& arguments) {
    if (arguments.is_object()) return arguments;
    if (!arguments.is_string()) return json::object();
    const std::string& text = arguments.get_ref<const std::string&>();
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
    auto parsed = parse_answer(text);
    if (!parsed || !parsed->is_object()) return refuse("tool call arguments must be a JSON object: " + text);
    return std::move(*parsed);
}

// Ollama names the tool a result belongs to; OpenAI clients give the call's id instead.
Result<json> convert_messages(const json& messages) {
    json out = json::array();
    // Maps call ids to function names for the whole conversation. It fills as messages are walked,
    // so a tool result finds its name only if the call came earlier; a reused id takes the latest
    // name.
    std::map<std::string, std::string> call_names;
    for (const auto& m : messages) {
        json msg = json::object();
        std::string role = kw::json::string_field(m, "role");
        msg["role"] = role;
        const json* content = kw::json::present_field(m, "content");
        msg["content"] = content ? content_text(*content) : "";
        if (content) {
            if (Status st = add_images(*content, msg); !st) return st.error();
        }
        if (const json* calls = kw::json::present_field(m, "tool_calls"); calls && calls->is_array()) {
            json list = json::array();
            for (const auto& c : *calls) {
                const json* fn = kw::json::present_field(c, "function");
                // Entries without a function are dropped, and if none remain the message gets no
                // "tool_calls" key.
                if (!fn) continue;
                std::string name = kw::json::string_field(*fn, "name");
                const json* args = kw::json::present_field(*fn, "arguments");
                auto obj = arguments_object(args ? *args : json());
                if (!obj) return obj.error();
                std::string id = kw::json::string_field(c, "id");
                if (!id.empty()) call_names[id] = name;
                json call = {{"function", {{"name", name}, {"arguments", std::move(*obj)}}}};
                if (!id.empty()) call["id"] = id;
                list.push_back(std::move(call));
            }
            if (!list.empty()) msg["tool_calls"] = std::move(list);
        }
        if (role == "tool") {
            std::string id = kw::json::string_field(m, "tool_call_id");
            std::string name = kw::json::string_field(m, "name");
            // A name given in the message wins over the lookup. A result with only tool_call_id
            // "c1", after a call "c1" to get_time, gets tool_name "get_time"; an unknown id leaves
            // tool_name out.
            if (name.empty()) {
                if (auto it = call_names.find(id); it != call_names.end()) name = it->second;
            }
            if (!name.empty()) msg["tool_name"] = name;
            if (!id.empty()) msg["tool_call_id"] = id;
        }
        out.push_back(std::move(msg));
    }
    return out;
}

// Ollama has no tool choice: "none" offers no tools, a named function offers that one
// alone, and a required call is asked for in words.
void apply_tool_choice(const ChatCall& call, json& body) {
    // Needs body["messages"] to be filled already, because the nudge is appended as the last
    // message; set afterwards, the messages would overwrite it. A choice that is neither "none",
    // "required" nor an object sends all tools without a nudge.
    if (!call.tools.is_array() || call.tools.empty()) return;
    const json& choice = call.tool_choice;
    if (choice == "none") return;
    json tools = call.tools;
    std::string nudge;
    if (choice == "required") {
        nudge = "Answer by calling one of the provided tools.";
    } else if (choice.is_object()) {
        std::string name = choice.contains("function") ? kw::json::string_field(choice["function"], "name") : "";
        json only = json::array();
        for (const auto& t : call.tools)
            if (t.is_object() && t.contains("function") && kw::json::string_field(t["function"], "name") == name) only.push_back(t);
        if (!only.empty()) tools = std::move(only);
        nudge = "Answer by calling the tool " + quote(name) + ".";
    }
    body["tools"] = std::move(tools);
    if (!nudge.empty()) body["messages"].push_back({{"role", "system"}, {"content", nudge}});
}

json options_of(const json& params) {
    json options = json::object();
    if (const json* v = kw::json::present_field(params, "max_tokens")) options["num_predict"] = *v;
    // Read after max_tokens so that it wins when both are given: max_tokens 100 with
    // max_completion_tokens 50 gives num_predict 50.
    if (const json* v = kw::json::present_field(params, "max_completion_tokens")) options["num_predict"] = *v;
    for (const char* key : {"temperature", "top_p", "seed", "presence_penalty", "frequency_penalty"})
        if (const json* v = kw::json::present_field(params, key)) options[key] = *v;
    // A single stop string is wrapped, so "END" becomes ["END"]; a value of another type passes
    // unchanged.
    if (const json* v = kw::json::present_field(params, "stop")) options["stop"] = v->is_string() ? json::array({*v}) : *v;
    return options;
}

// JSON mode is "json"; a JSON schema is passed as the format itself.
void apply_format(const json& params, json& body) {
    const json* rf = kw::json::present_field(params, "response_format");
    if (!rf) return;
    std::string type = kw::json::string_field(*rf, "type");
    if (type == "json_object") {
        body["format"] = "json";
    } else if (type == "json_schema") {
        const json* spec = kw::json::present_field(*rf, "json_schema");
        const json* schema = spec ? kw::json::present_field(*spec, "schema") : nullptr;
        // A json_schema request that carries no schema falls back to plain JSON mode. Other
        // response types leave "format" unset.
        body["format"] = schema ? *schema : json("json");
    }
}

// Serves whole replies and single stream lines alike, so each field is optional and only what is
// there reaches the builder. A builder error stops reading at once and goes back to the caller.
Status read_message(const json& doc, AnswerBuilder& out) {
    const json* msg = kw::json::present_field(doc, "message");
    if (msg) {
        if (Status st = out.add_reasoning(kw::json::string_field(*msg, "thinking")); !st) return st;
        if (Status st = out.add_content(kw::json::string_field(*msg, "content")); !st) return st;
        if (const json* calls = kw::json::present_field(*msg, "tool_calls"); calls && calls->is_array()) {
            for (const auto& c : *calls) {
                const json* fn = kw::json::present_field(c, "function");
                if (!fn) continue;
                const json* args = kw::json::present_field(*fn, "arguments");
                // The builder takes arguments as text, so an object is serialised, a string passes
                // as it is, and missing arguments become "{}".
                std::string text = !args ? "{}" : args->is_string() ? args->get<std::string>() : dump_json(*args);
                if (Status st = out.add_tool_call(kw::json::string_field(c, "id"), kw::json::string_field(*fn, "name"), text); !st) return st;
            }
        }
    }
    // Any reason other than "length" is reported as "stop". Documents without done_reason leave
    // the finish reason untouched.
    if (kw::json::present_field(doc, "done_reason")) out.set_finish_reason(kw::json::string_field(doc, "done_reason") == "length" ? "length" : "stop");
    // Usage is set only when at least one count is present, so stream lines without counts do not
    // disturb what was recorded.
    if (kw::json::present_field(doc, "prompt_eval_count") || kw::json::present_field(doc, "eval_count"))
        out.set_usage(kw::json::count_field(doc, "prompt_eval_count"), kw::json::count_field(doc, "eval_count"));
    return {};
}

}  // namespace

Result<std::string> ollama_chat_body(const ChatCall& call, const std::string& model, bool stream) {
    auto messages = convert_messages(call.messages);
    if (!messages) return messages.error();
    json body = json::object();
    body["model"] = model;
    body["messages"] = std::move(*messages);
    body["stream"] = stream;
    // Must follow the messages assignment, since it may append to that array.
    apply_tool_choice(call, body);
    if (json options = options_of(call.params); !options.empty()) body["options"] = std::move(options);
    apply_format(call.params, body);
    return dump_json(body);
}

Status read_ollama_chat(std::string_view body, AnswerBuilder& out) {
    auto doc = parse_answer(body);
    if (!doc) return Error("decode response: not JSON, or larger or deeper than a model answer may be");
    return read_message(*doc, out);
}

// Returns true while more lines are expected and false once "done" is true; an error means the
// builder refused a piece.
Result<bool> read_ollama_chat_line(std::string_view line, AnswerBuilder& out) {
    auto doc = parse_answer(line);
    if (!doc || !doc->is_object()) return true;  // unreadable lines are skipped
    // Read before "done" is checked, because the closing line can itself carry the finish reason
    // and token counts.
    if (Status st = read_message(*doc, out); !st) return st.error();
    const json* done = kw::json::present_field(*doc, "done");
    return !(done && done->is_boolean() && done->get<bool>());
}

}  // namespace kw::dispatch
