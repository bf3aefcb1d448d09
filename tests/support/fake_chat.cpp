#include "support/fake_chat.h"

#include <algorithm>
#include <atomic>

namespace kw::testing {

using nlohmann::json;

namespace {

std::string str(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string content_text(const json& m) {
    if (!m.is_object() || !m.contains("content")) return "";
    const json& c = m["content"];
    if (c.is_string()) return c.get<std::string>();
    std::string out;
    if (c.is_array())
        for (const auto& p : c)
            if (str(p, "type") == "text") out += str(p, "text");
    return out;
}

const json& messages_of(const json& req) {
    static const json empty = json::array();
    return req.is_object() && req.contains("messages") && req["messages"].is_array() ? req["messages"] : empty;
}

// The schema a request asks the answer to fit, or null; "json" mode asks for any object.
json format_of(const json& req, ChatDialect dialect, bool* json_mode) {
    *json_mode = false;
    if (dialect == ChatDialect::Ollama) {
        if (!req.contains("format")) return nullptr;
        *json_mode = true;
        return req["format"].is_object() ? req["format"] : json(nullptr);
    }
    if (!req.contains("response_format")) return nullptr;
    const json& rf = req["response_format"];
    std::string type = str(rf, "type");
    if (type == "json_object") *json_mode = true;
    if (type == "json_schema") {
        *json_mode = true;
        if (rf.contains("json_schema") && rf["json_schema"].is_object() && rf["json_schema"].contains("schema"))
            return rf["json_schema"]["schema"];
    }
    return nullptr;
}

std::string next_call_id() {
    static std::atomic<int> n{0};
    return "call_fake" + std::to_string(++n);
}

}  // namespace

json sample_of_schema(const json& schema) {
    if (!schema.is_object()) return "fake";
    if (schema.contains("const")) return schema["const"];
    if (schema.contains("enum") && schema["enum"].is_array() && !schema["enum"].empty()) return schema["enum"][0];
    for (const char* alt : {"anyOf", "oneOf", "allOf"})
        if (schema.contains(alt) && schema[alt].is_array() && !schema[alt].empty()) return sample_of_schema(schema[alt][0]);
    std::string type;
    if (schema.contains("type")) {
        const json& t = schema["type"];
        if (t.is_string()) type = t.get<std::string>();
        if (t.is_array())
            for (const auto& x : t)
                if (x.is_string() && x != "null") {
                    type = x.get<std::string>();
                    break;
                }
    }
    if (type.empty()) type = schema.contains("properties") ? "object" : "string";
    if (type == "object") {
        json out = json::object();
        if (schema.contains("properties") && schema["properties"].is_object())
            for (const auto& [k, v] : schema["properties"].items()) out[k] = sample_of_schema(v);
        return out;
    }
    if (type == "array") return schema.contains("items") ? json::array({sample_of_schema(schema["items"])}) : json::array();
    if (type == "integer" || type == "number") return 1;
    if (type == "boolean") return true;
    if (type == "null") return nullptr;
    return "fake";
}

std::string refuse_conversation(const json& req, ChatDialect dialect) {
    const json& msgs = messages_of(req);
    std::vector<std::string> open_ids;  // calls of the last assistant turn
    bool after_calls = false;
    for (size_t i = 0; i < msgs.size(); ++i) {
        const json& m = msgs[i];
        std::string role = str(m, "role");
        if (role == "assistant") {
            open_ids.clear();
            after_calls = false;
            if (m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) {
                after_calls = true;
                for (const auto& c : m["tool_calls"]) {
                    open_ids.push_back(str(c, "id"));
                    const json& fn = c.contains("function") ? c["function"] : json();
                    if (dialect == ChatDialect::Ollama && !(fn.contains("arguments") && fn["arguments"].is_object()))
                        return "json: cannot unmarshal string into Go struct field ToolCallFunction.messages.tool_calls."
                               "function.arguments of type api.ToolCallFunctionArguments";
                    if (dialect == ChatDialect::OpenAI && !(fn.contains("arguments") && fn["arguments"].is_string()))
                        return "Invalid type for 'messages[" + std::to_string(i) +
                               "].tool_calls[0].function.arguments': expected a string.";
                }
            }
        } else if (role == "tool") {
            if (!after_calls)
                return "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
                       "'tool_calls'.";
            if (dialect == ChatDialect::OpenAI) {
                std::string id = str(m, "tool_call_id");
                if (std::find(open_ids.begin(), open_ids.end(), id) == open_ids.end())
                    return "Invalid parameter: tool_call_id " + id + " answers no tool call of the previous message.";
            }
        } else {
            after_calls = false;
        }
    }
    return "";
}

FakeChatAnswer fake_chat_answer(const json& req, ChatDialect dialect, const std::string& fallback,
                                const std::string& tool_arguments) {
    FakeChatAnswer out;
    const json& msgs = messages_of(req);
    const json tools = req.is_object() && req.contains("tools") && req["tools"].is_array() ? req["tools"] : json::array();
    const json choice = req.is_object() && req.contains("tool_choice") ? req["tool_choice"] : json();
    const bool answered = !msgs.empty() && str(msgs.back(), "role") == "tool";

    // Ollama has no tool choice; an OpenAI-compatible server keeps calling when it must.
    std::string wanted;
    bool must = false;
    if (dialect == ChatDialect::OpenAI) {
        if (choice == "required") must = true;
        if (choice.is_object() && choice.contains("function")) {
            wanted = str(choice["function"], "name");
            must = true;
        }
    }
    if (!tools.empty() && choice != "none" && (!answered || must)) {
        const json* tool = &tools[0];
        for (const auto& t : tools)
            if (!wanted.empty() && t.contains("function") && str(t["function"], "name") == wanted) tool = &t;
        const json& fn = (*tool).contains("function") ? (*tool)["function"] : *tool;
        json args = fn.contains("parameters") ? sample_of_schema(fn["parameters"]) : json::object();
        if (!tool_arguments.empty()) args = json::parse(tool_arguments, nullptr, false);
        if (!args.is_object()) args = json::object();
        out.calls.push_back({next_call_id(), str(fn, "name"), std::move(args)});
        return out;
    }
    std::string text = fallback;
    if (answered) text = "The tool said: " + content_text(msgs.back());
    bool json_mode = false;
    json schema = format_of(req, dialect, &json_mode);
    if (json_mode) text = schema.is_null() ? json({{"answer", text}}).dump() : sample_of_schema(schema).dump();
    out.text = text;
    return out;
}

}  // namespace kw::testing
