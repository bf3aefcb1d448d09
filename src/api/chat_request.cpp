// Reading a chat request: the conversation as text for the prompt path, and, when the
// request carries more than text (tools, tool calls and results, images, sampling or format
// parameters), the structured call that goes to the model server as messages.

#include <set>

#include "api/chat.h"
#include "base/gotext.h"
#include "base/json_in.h"
#include "dispatch/answer_builder.h"

namespace kw::api {

namespace {

using Json = nlohmann::json;

// The parameters passed on to model servers, under OpenAI's names.
constexpr const char* kForwardedParams[] = {"max_tokens",        "max_completion_tokens", "temperature",
                                            "top_p",             "stop",                  "seed",
                                            "presence_penalty",  "frequency_penalty",     "response_format",
                                            "parallel_tool_calls"};

// For requests that parse but cannot be served. Errors worded like the JSON decoder's are built
// without this helper, so they get no status here.
Error invalid(const std::string& message) { return Error(message).with_status(400); }

// Treats an absent key and an explicit null alike, and gives null for a value that is not an
// object, since find then returns end(). The pointer refers into obj, so it must not be used once
// that element is erased or obj is gone.
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Accepts null, so the result of member can be passed straight in.
bool is_text(const Json* v) { return v && v->is_string(); }

// Parts as OpenAI's clients send them: text, and images by data: URL or address.
Status check_parts(const Json& parts, bool* has_image) {
    // Stops at the first bad part. The flag is raised but not lowered here, so the caller must
    // start it at false.
    for (const auto& part : parts) {
        const Json* type = part.is_object() ? member(part, "type") : nullptr;
        if (!is_text(type)) return invalid("each content part must be an object with a \"type\"");
        const std::string& t = type->get_ref<const std::string&>();
        if (t == "text") {
            if (!is_text(member(part, "text"))) return invalid("a text part needs \"text\"");
        } else if (t == "image_url") {
            const Json* image = member(part, "image_url");
            // The address may come as a bare string or as an object with a "url" string; both
            // count as an image.
            if (!image || !(image->is_string() || is_text(member(*image, "url"))))
                return invalid("an image_url part needs \"image_url\": {\"url\": ...}");
            *has_image = true;
        } else {
            return invalid("content part type " + quote(t) + " is not supported; send text or image_url parts");
        }
    }
    return {};
}

Status check_tool_calls(const Json& calls) {
    if (!calls.is_array()) return invalid("\"tool_calls\" must be an array");
    for (const auto& c : calls) {
        const Json* fn = c.is_object() ? member(c, "function") : nullptr;
        if (!fn || !fn->is_object() || !is_text(member(*fn, "name")))
            return invalid("each tool call needs \"function\" with a \"name\"");
        // Absent or null arguments pass, and so does an object; numbers, booleans and arrays are
        // refused.
        if (const Json* args = member(*fn, "arguments"); args && !args->is_string() && !args->is_object())
            return invalid("tool call arguments must be JSON text");
    }
    return {};
}

// One message: the text form for the prompt, the OpenAI form for a structured call.
Status read_message(const Json& m, ChatMessage& text, Json& wire, bool* structured) {
    // The caller has already made sure that m is an object. The structured flag is shared by the
    // whole conversation and is raised but not cleared here, so one image or tool message marks
    // the entire request.
    json::ObjectDecoder d(m, "api.ChatMessage");
    nlohmann::json content;
    d.field("role", &text.role).field("content", &content).field("reasoning_content", &text.reasoning_content);
    if (!d.status()) return d.status();
    // The newer name of the system role; local servers know only the older one.
    if (text.role == "developer") text.role = "system";
    wire = Json::object();
    // Uses the role after the renaming above, so both forms of the conversation agree on it.
    wire["role"] = text.role;
    if (content.is_array()) {
        bool has_image = false;
        // Checked before the parts are joined, so an unsupported part is refused rather than
        // missing from the text.
        if (Status st = check_parts(content, &has_image); !st) return st;
        if (has_image) *structured = true;
        text.content = dispatch::content_text(content);
        // Without an image the list collapses to its joined text, so a client that wraps plain
        // text in parts can stay on the prompt path. With one, the parts are forwarded as sent.
        wire["content"] = has_image ? content : Json(text.content);
    } else if (content.is_string() || content.is_null()) {
        // Null content, as in an assistant turn that just calls tools, leaves the prompt text
        // empty and stays null in the structured form.
        if (content.is_string()) text.content = content.get<std::string>();
        wire["content"] = content;
    } else {
        return Error(std::string("json: cannot unmarshal ") + json::kind_of(content) +
                     " into Go struct field ChatMessage.content of type string");
    }
    if (const Json* calls = member(m, "tool_calls")) {
        if (Status st = check_tool_calls(*calls); !st) return st;
        // An empty array is neither forwarded nor a reason to treat the request as structured.
        if (!calls->empty()) {
            wire["tool_calls"] = *calls;
            *structured = true;
        }
    }
    if (text.role == "tool") {
        *structured = true;
        // Without the id, the result could not be matched to the call it answers.
        const Json* id = member(m, "tool_call_id");
        if (!is_text(id)) return invalid("a tool message needs \"tool_call_id\"");
        wire["tool_call_id"] = *id;
    }
    // A name that is not a string is dropped without an error, and a name alone does not make the
    // request structured.
    if (const Json* name = member(m, "name"); is_text(name)) wire["name"] = *name;
    return {};
}

// Indexes without checking, so it may be called only on a list that has passed the checks in
// read_tools.
std::set<std::string> tool_names(const Json& tools) {
    std::set<std::string> names;
    for (const auto& t : tools) names.insert(t["function"]["name"].get<std::string>());
    return names;
}

Status read_tools(const Json& doc, dispatch::ChatCall& call) {
    if (const Json* tools = member(doc, "tools")) {
        if (!tools->is_array()) return invalid("\"tools\" must be an array");
        for (const auto& t : *tools) {
            const Json* type = t.is_object() ? member(t, "type") : nullptr;
            if (!is_text(type) || *type != "function")
                return invalid("only tools of type \"function\" are supported");
            const Json* fn = member(t, "function");
            if (!fn || !fn->is_object() || !is_text(member(*fn, "name")))
                return invalid("each tool needs \"function\" with a \"name\"");
        }
        // Stored once the whole list has passed. An empty list is not stored, which the test of
        // `offered` below relies on: "tools": [] with tool_choice "required" is refused.
        if (!tools->empty()) call.tools = *tools;
    }
    const Json* choice = member(doc, "tool_choice");
    if (!choice) return {};
    const bool offered = call.tools.is_array();
    // "none" and "auto" are accepted without tools. They are still stored below, which is enough
    // to make the request structured.
    if (choice->is_string()) {
        const std::string& c = choice->get_ref<const std::string&>();
        if (c != "none" && c != "auto" && c != "required")
            return invalid("tool_choice must be \"none\", \"auto\", \"required\" or a named function");
        if (c == "required" && !offered) return invalid("tool_choice \"required\" needs tools");
    } else {
        // For the object form just function.name is examined; the rest is forwarded as sent.
        const Json* fn = choice->is_object() ? member(*choice, "function") : nullptr;
        const Json* name = fn && fn->is_object() ? member(*fn, "name") : nullptr;
        if (!is_text(name)) return invalid("tool_choice must be \"none\", \"auto\", \"required\" or a named function");
        // `offered` is tested first, so names are gathered only from a list that was checked
        // above.
        if (!offered || !tool_names(call.tools).contains(name->get<std::string>()))
            return invalid("tool_choice names the function " + quote(name->get<std::string>()) +
                           ", which is not among the tools");
    }
    call.tool_choice = *choice;
    return {};
}

// Copies the parameters first and then checks the copies. A failure can leave call.params half
// checked, which does no harm because decode_chat_request then returns the error and drops the
// request.
Status read_params(const Json& doc, dispatch::ChatCall& call) {
    for (const char* key : kForwardedParams)
        if (const Json* v = member(doc, key)) call.params[key] = *v;
    // Checks the kind of number, not its range: 100 passes, while 100.5 and "100" are refused.
    for (const char* key : {"max_tokens", "max_completion_tokens", "seed"}) {
        if (const Json* v = member(call.params, key); v && !v->is_number_integer())
            return invalid(std::string("\"") + key + "\" must be a whole number");
    }
    // Whole numbers pass here too, so a temperature of 1 is as good as 0.7.
    for (const char* key : {"temperature", "top_p", "presence_penalty", "frequency_penalty"}) {
        if (const Json* v = member(call.params, key); v && !v->is_number())
            return invalid(std::string("\"") + key + "\" must be a number");
    }
    if (const Json* stop = member(call.params, "stop")) {
        bool ok = stop->is_string() || stop->is_array();
        // One element that is not a string spoils the whole list, while an empty list passes.
        if (stop->is_array())
            for (const auto& s : *stop) ok = ok && s.is_string();
        if (!ok) return invalid("\"stop\" must be a string or an array of strings");
    }
    if (const Json* rf = member(call.params, "response_format")) {
        const Json* type = rf->is_object() ? member(*rf, "type") : nullptr;
        if (!is_text(type) || (*type != "text" && *type != "json_object" && *type != "json_schema"))
            return invalid("response_format type must be \"text\", \"json_object\" or \"json_schema\"");
        if (*type == "json_schema") {
            const Json* spec = member(*rf, "json_schema");
            if (!spec || !spec->is_object()) return invalid("response_format json_schema needs \"json_schema\"");
        }
        // Plain text is what a model gives anyway, so the entry is dropped; if it was the sole
        // parameter, the request can stay on the prompt path. This must remain the last use of rf
        // and type, because erasing the entry invalidates both pointers.
        if (*type == "text") call.params.erase("response_format");
    }
    // Read from the document and not copied to call.params, so an n of 1 is accepted without being
    // forwarded and without making the request structured.
    if (const Json* n = member(doc, "n")) {
        if (!n->is_number_integer() || n->get<int64_t>() < 1) return invalid("\"n\" must be a whole number of at least 1");
        if (n->get<int64_t>() > 1) return invalid("\"n\" greater than 1 is not supported: ask once per answer");
    }
    return {};
}

}  // namespace

// Works in stages, and the first error ends it: the plain fields, the messages in both forms, then
// tools and parameters. The structured flag can be settled only at the end, since any of the later
// stages may raise it.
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
    // Absent or null messages give an empty conversation, not an error; any other value that is
    // not an array is refused below.
    if (messages.is_array()) {
        for (const auto& m : messages) {
            if (!m.is_object())
                return Error(std::string("json: cannot unmarshal ") + json::kind_of(m) +
                             " into Go struct field ChatRequest.messages of type api.ChatMessage");
            ChatMessage msg;
            nlohmann::json wire;
            if (Status st = read_message(m, msg, wire, &req.structured); !st) return st.error();
            // Both lists grow together, so an index means the same message in either. Code that
            // adds or removes a message must change both.
            req.messages.push_back(std::move(msg));
            req.call.messages.push_back(std::move(wire));
        }
    } else if (!messages.is_null()) {
        return Error(std::string("json: cannot unmarshal ") + json::kind_of(messages) +
                     " into Go struct field ChatRequest.messages of type []api.ChatMessage");
    }
    // A body that the decoder let through without being an object has no members to look up, so
    // the remaining steps are skipped.
    if (!doc->is_object()) return req;
    if (Status st = read_tools(*doc, req.call); !st) return st.error();
    if (Status st = read_params(*doc, req.call); !st) return st.error();
    // Must follow read_params, which may remove a response_format of "text". A request with
    // temperature 0.2 becomes structured, while one whose sole extra is that format does not. The
    // flag is raised here, not reset, so what the messages decided stands.
    if (!req.call.tools.is_null() || !req.call.tool_choice.is_null() || !req.call.params.empty()) req.structured = true;
    // Read leniently, unlike the parameters: a stream_options of the wrong type, or an
    // include_usage that is not a boolean, counts as false instead of failing the request.
    if (const Json* opts = member(*doc, "stream_options"); opts && opts->is_object()) {
        const Json* usage = member(*opts, "include_usage");
        req.include_usage = usage && usage->is_boolean() && usage->get<bool>();
    }
    return req;
}

// Inserting at the front of both lists keeps their indexes in step. When called twice, the later
// text comes first. The structured flag is untouched, as a system message is plain text.
void add_system_message(ChatRequest& req, const std::string& text) {
    req.messages.insert(req.messages.begin(), {"system", text, ""});
    req.call.messages.insert(req.call.messages.begin(), Json{{"role", "system"}, {"content", text}});
}

}  // namespace kw::api
