// The OpenAI-compatible API as agent clients use it, inside the process against the fake
// model server: tool calls whole and streamed over each kind of model server, usage,
// parameters, content parts, error objects, and the routes beyond chat.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ranges>

#include "support/api_stack.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"
#include "support/sse_events.h"

namespace kw::testing {
namespace {

using nlohmann::json;

// Sends requests in OpenAI's format to the API and checks both ends: the answer the client gets,
// and the request the fake model server recorded. Served pairs one fake with one stack, reached as
// an Ollama node, an OpenAI-style node or a remote provider, and last_chat() reads back what was
// forwarded. For streams, chunks_of() and assemble() fold the events into the same fields a whole
// answer has, so both forms can share their checks. The tests build their own servers, which keeps
// request counts and cached answers from leaking between them. This tool definition is the request
// data they have in common.
const json kWeatherTool = {{"type", "function"},
                           {"function",
                            {{"name", "get_weather"},
                             {"description", "Weather of a city"},
                             {"parameters",
                              {{"type", "object"},
                               {"properties", {{"city", {{"type", "string"}}}}},
                               {"required", {"city"}}}}}}};

// Leaves the status to the caller, since refusals go through here too. Extra headers are pasted in
// as they are, so each must end with its own CRLF.
RawResponse post(int port, const std::string& path, const json& body, const std::string& headers = "") {
    return http(port, "POST", path, "Content-Type: application/json\r\n" + headers, body.dump());
}

// The kinds of model server a request can reach.
enum class Side { OllamaNode, OpenAINode, Remote };

// The member order matters: the fake comes first because the constructor needs its address for the
// configuration, and members are destroyed in reverse, so the stack goes away while the fake it
// talks to still exists. The stack is held by pointer because its configuration is only complete
// inside the constructor body.
struct Served {
    FakeModelServer fake;
    std::unique_ptr<ApiStack> stack;
    std::string chat_path;  // where the fake receives chats

    explicit Served(Side side, FakeScript script = {}) : fake(std::move(script)) {
        config::Config cfg;
        // A remote is reached through the configuration alone and no node is registered. Making it
        // the default provider sends it the requests that name no provider.
        if (side == Side::Remote) {
            config::RemoteConfig rc;
            rc.name = "acme";
            rc.base_url = fake.v1_url();
            rc.api_key = "sk-acme";
            rc.model = "llama3:8b";
            cfg.provider.remotes = {rc};
            cfg.ui.default_provider = "acme";
        }
        stack = std::make_unique<ApiStack>(cfg);
        if (side == Side::OllamaNode) stack->add_node("n1", fake.port());
        if (side == Side::OpenAINode) stack->add_node("n1", fake.port(), {"llama3:8b"}, "lmstudio");
        // Ollama nodes are spoken to in their native protocol, the other two in OpenAI's;
        // last_chat() looks only at this path.
        chat_path = side == Side::OllamaNode ? "/api/chat" : "/v1/chat/completions";
    }
    int port() const { return stack->port(); }
    // Searches from the newest request backwards and skips other paths, such as embeddings.
    // Returns JSON null when no chat arrived, which a caller should check before indexing.
    json last_chat() const {
        for (const auto& r : fake.received() | std::views::reverse)
            if (r.path == chat_path) return json::parse(r.body);
        return nullptr;
    }
};

const char* name_of(Side s) { return s == Side::OllamaNode ? "ollama node" : s == Side::OpenAINode ? "openai node" : "remote"; }

// The chunks of a streamed chat answer, parsed; "[DONE]" ends them.
std::vector<json> chunks_of(const std::string& body) {
    std::vector<json> out;
    // Chat chunks are events without a name, so named events are left out. A chunk that is not
    // valid JSON throws and fails the test.
    for (const auto& [name, data] : events_of(body))
        if (name.empty() && data != "[DONE]") out.push_back(json::parse(data));
    return out;
}

// A streamed answer put back together the way OpenAI's clients do it.
struct Assembled {
    std::string role, content, finish;
    std::vector<json> calls;  // {id, name, arguments}
    // Stays null unless a chunk carries usage.
    json usage;
};
// Folds the chunks in order: text and arguments are appended, while role, finish reason and usage
// keep the last value seen.
Assembled assemble(const std::vector<json>& chunks) {
    Assembled a;
    for (const auto& c : chunks) {
        // Read outside the loop over choices, because OpenAI's format sends the usage in a last
        // chunk whose choices list is empty.
        if (c.contains("usage") && !c["usage"].is_null()) a.usage = c["usage"];
        for (const auto& ch : c["choices"]) {
            const json& d = ch["delta"];
            if (d.contains("role")) a.role = d["role"];
            if (d.contains("content") && d["content"].is_string()) a.content += d["content"].get<std::string>();
            if (d.contains("tool_calls"))
                for (const auto& f : d["tool_calls"]) {
                    // The index, not the order of arrival, says which call a fragment belongs to.
                    // If index 1 came first, the list would grow to two entries, both starting
                    // with empty arguments so that later fragments can be appended.
                    size_t i = f.at("index").get<size_t>();
                    if (a.calls.size() <= i) a.calls.resize(i + 1, json{{"arguments", ""}});
                    if (f.contains("id")) a.calls[i]["id"] = f["id"];
                    if (f["function"].contains("name")) a.calls[i]["name"] = f["function"]["name"];
                    // The arguments come as pieces of one JSON text, which can be parsed only
                    // after the last piece.
                    a.calls[i]["arguments"] = a.calls[i]["arguments"].get<std::string>() +
                                              f["function"].value("arguments", "");
                }
            // Chunks before the last may carry a null finish reason, which must not replace a real
            // one.
            if (ch.contains("finish_reason") && ch["finish_reason"].is_string()) a.finish = ch["finish_reason"];
        }
    }
    return a;
}

// Covers six combinations, each on a fresh Served so that last_chat() cannot return a request from
// an earlier one. Every run makes two requests: the first gets a tool call back, the second
// returns the tool's result and gets text.
TEST(OpenAIApi, ToolRoundTripOnEveryKindOfModelServer) {
    for (Side side : {Side::OllamaNode, Side::OpenAINode, Side::Remote}) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(name_of(side)) + (stream ? " streamed" : " whole"));
            Served s(side);
            // The outer braces make a list holding one message; without them the pairs would form
            // the message object itself.
            json messages = {{{"role", "user"}, {"content", "What is the weather in Paris?"}}};
            json body = {{"model", "llama3:8b"}, {"messages", messages}, {"tools", {kWeatherTool}}, {"stream", stream}};
            // In OpenAI's API a stream reports usage only on request; asking for it makes the
            // usage check below hold for both forms.
            if (stream) body["stream_options"] = {{"include_usage", true}};
            auto r = post(s.port(), "/v1/chat/completions", body);
            ASSERT_EQ(r.status, 200) << r.body;

            // Both branches fill these same variables, so the checks after them are written once.
            std::string id, name, arguments, finish;
            json usage;
            if (stream) {
                auto a = assemble(chunks_of(r.body));
                EXPECT_EQ(a.role, "assistant");
                ASSERT_EQ(a.calls.size(), 1u);
                id = a.calls[0].value("id", "");
                name = a.calls[0].value("name", "");
                arguments = a.calls[0]["arguments"];
                finish = a.finish;
                usage = a.usage;
            } else {
                auto j = json::parse(r.body);
                const json& msg = j["choices"][0]["message"];
                // An answer that is only a tool call has null content, not an empty string.
                EXPECT_TRUE(msg["content"].is_null());
                ASSERT_EQ(msg["tool_calls"].size(), 1u);
                id = msg["tool_calls"][0]["id"];
                name = msg["tool_calls"][0]["function"]["name"];
                arguments = msg["tool_calls"][0]["function"]["arguments"];
                finish = j["choices"][0]["finish_reason"];
                usage = j["usage"];
            }
            EXPECT_FALSE(id.empty());
            EXPECT_EQ(name, "get_weather");
            // OpenAI's format carries arguments as JSON text inside a string. Parsing it first
            // makes the comparison independent of spacing.
            EXPECT_EQ(json::parse(arguments), json({{"city", "fake"}}));
            EXPECT_EQ(finish, "tool_calls");
            // The total is the sum of the other two, 7 + 5 = 12.
            EXPECT_EQ(usage, json({{"prompt_tokens", 7}, {"completion_tokens", 5}, {"total_tokens", 12}}));
            // The model server got the conversation as messages, with the tools.
            json sent = s.last_chat();
            ASSERT_FALSE(sent.is_null());
            EXPECT_EQ(sent["tools"][0]["function"]["name"], "get_weather");
            EXPECT_EQ(sent["messages"].back()["content"], "What is the weather in Paris?");

            // The client runs the tool and sends its result back after the call.
            messages.push_back({{"role", "assistant"},
                                {"content", nullptr},
                                {"tool_calls", {{{"id", id}, {"type", "function"},
                                                 {"function", {{"name", name}, {"arguments", arguments}}}}}}});
            // The result refers to its call by the id the API handed out in the first answer, and
            // it has to follow the assistant message holding that call.
            messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", "{\"temp\":21}"}});
            body["messages"] = messages;
            auto second = post(s.port(), "/v1/chat/completions", body);
            ASSERT_EQ(second.status, 200) << second.body;
            std::string text = stream ? assemble(chunks_of(second.body)).content
                                      : json::parse(second.body)["choices"][0]["message"]["content"].get<std::string>();
            // The fake's text repeats the tool result, so this shows that the result travelled the
            // whole way and back.
            EXPECT_EQ(text, "The tool said: {\"temp\":21}");
            sent = s.last_chat();
            // Message 0 is the user's question, 1 the assistant's call and 2 the tool's result.
            const json& call = sent["messages"][1]["tool_calls"][0];
            if (side == Side::OllamaNode) {
                // Ollama takes arguments as an object and names the tool a result is for.
                EXPECT_EQ(call["function"]["arguments"], json({{"city", "fake"}}));
                // The client's tool message held only the call id, so the name had to be found
                // elsewhere in the conversation.
                EXPECT_EQ(sent["messages"][2]["tool_name"], "get_weather");
            } else {
                // Servers speaking OpenAI's protocol get the arguments as the same string, and the
                // id is passed on unchanged.
                EXPECT_EQ(call["function"]["arguments"], arguments);
                EXPECT_EQ(sent["messages"][2]["tool_call_id"], id);
            }
        }
    }
}

// The steps share two nodes and a remote, and the expected counts add up from one step to the
// next, so a request added or moved here changes the numbers after it.
TEST(OpenAIApi, StructuredChatsFailOverComeFromTheCacheAndRace) {
    FakeScript failing;
    failing.status = 500;
    FakeModelServer bad(failing), good, remote;
    config::Config cfg;
    config::RemoteConfig rc;
    rc.name = "acme";
    rc.base_url = remote.v1_url();
    rc.api_key = "sk-acme";
    rc.model = "llama3:8b";
    cfg.provider.remotes = {rc};
    ApiStack stack(cfg);
    // The failing node has the lower load, 0.0 against 0.5, which puts it first in the ranking;
    // otherwise the failover would not be exercised.
    for (auto [id, port, load] : {std::tuple{"bad", bad.port(), 0.0}, std::tuple{"good", good.port(), 0.5}}) {
        registry::Node n;
        n.ID = id;
        n.Address = "127.0.0.1:" + std::to_string(port);
        n.Models = {"llama3:8b"};
        n.Load = load;
        stack.reg.Register(n);
    }
    auto ask = [&](const std::string& text, json tools, bool stream = false, const std::string& provider = "") {
        json body = {{"model", "llama3:8b"}, {"messages", {{{"role", "user"}, {"content", text}}}}, {"tools", tools},
                     {"stream", stream}};
        // Left out when empty. No default provider is configured here, so such a request goes to
        // the nodes and not to the remote.
        if (!provider.empty()) body["provider"] = provider;
        return post(stack.port(), "/v1/chat/completions", body);
    };
    const json tools = {kWeatherTool};

    // The first-ranked node fails; the next one answers, whole and streamed.
    auto first = ask("weather?", tools);
    ASSERT_EQ(first.status, 200) << first.body;
    json call = json::parse(first.body)["choices"][0]["message"]["tool_calls"][0];
    EXPECT_EQ(call["function"]["name"], "get_weather");
    EXPECT_EQ(bad.count("/api/chat"), 1u);
    EXPECT_EQ(good.count("/api/chat"), 1u);
    // The text differs from the first question, so the answer cannot come from the cache and the
    // good node's count goes up to 2.
    auto streamed = ask("weather, streamed?", tools, true);
    ASSERT_EQ(streamed.status, 200);
    EXPECT_EQ(assemble(chunks_of(streamed.body)).calls.at(0)["name"], "get_weather");
    EXPECT_EQ(good.count("/api/chat"), 2u);

    // The same request again is the cached answer, call id and all; other tools are another request.
    auto again = ask("weather?", tools);
    // Equality covers the call id as well, and the unchanged count of 2 shows that no node was
    // asked again.
    EXPECT_EQ(json::parse(again.body)["choices"][0]["message"]["tool_calls"][0], call);
    EXPECT_EQ(good.count("/api/chat"), 2u);
    json more = tools;
    more.push_back({{"type", "function"}, {"function", {{"name", "get_time"}}}});
    EXPECT_EQ(ask("weather?", more).status, 200);
    // One more tool with the same text misses the cache, so the tools take part in telling
    // requests apart.
    EXPECT_EQ(good.count("/api/chat"), 3u);

    // A hybrid run races the nodes and the remote provider with the same structured call;
    // the nodes are slow now, so the provider wins.
    FakeScript slow;
    slow.delay = std::chrono::milliseconds(500);
    // One node fails and the other now waits half a second, while the remote answers without a
    // delay. The question is new as well, so no cached answer can end the race early.
    good.set_script(slow);
    auto raced = ask("compare the weather of Paris and Rome", tools, false, "hybrid");
    ASSERT_EQ(raced.status, 200) << raced.body;
    EXPECT_EQ(json::parse(raced.body)["choices"][0]["finish_reason"], "tool_calls");
    // Exactly one request also shows that none of the earlier steps reached the remote.
    ASSERT_EQ(remote.count("/v1/chat/completions"), 1u);
    EXPECT_EQ(json::parse(remote.received().back().body)["tools"], tools);
    auto tasks = stack.db->GetTasks(Ctx::background(), 1);
    ASSERT_FALSE(tasks->empty());
    EXPECT_EQ((*tasks)[0].worker, "hybrid:acme:acme");
}

// The same request goes to three setups in turn, and the test compares what each model server
// received. The blocks depend on their order: the second replaces the response format in `body`,
// and the third relies on that replacement.
TEST(OpenAIApi, ParametersFormatsAndPartsReachTheModelServer) {
    json body = {{"model", "llama3:8b"},
                 {"messages", {{{"role", "developer"}, {"content", "Be brief."}},
                               {{"role", "user"},
                                {"content", {{{"type", "text"}, {"text", "Describe"}},
                                             {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0K"}}}},
                                             {{"type", "text"}, {"text", "this."}}}}}}},
                 {"max_tokens", 64},
                 {"temperature", 0.2},
                 {"top_p", 0.9},
                 {"stop", "END"},
                 {"seed", 42},
                 {"presence_penalty", 0.5},
                 {"frequency_penalty", 0.25},
                 {"response_format", {{"type", "json_object"}}}};
    {
        Served s(Side::OllamaNode);
        auto r = post(s.port(), "/v1/chat/completions", body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body)["choices"][0]["finish_reason"], "stop");
        json sent = s.last_chat();
        // The max_tokens value arrives as num_predict and the single stop string as a list; the
        // other names stay the same. Comparing the whole object also rules out extra options.
        EXPECT_EQ(sent["options"], json({{"num_predict", 64}, {"temperature", 0.2}, {"top_p", 0.9}, {"seed", 42},
                                         {"presence_penalty", 0.5}, {"frequency_penalty", 0.25}, {"stop", {"END"}}}));
        EXPECT_EQ(sent["format"], "json");
        // Ollama gets the developer message under the role system.
        EXPECT_EQ(sent["messages"][0], json({{"role", "system"}, {"content", "Be brief."}}));
        // The text parts before and after the image are joined with a newline, and the image moves
        // to a list of its own.
        EXPECT_EQ(sent["messages"][1]["content"], "Describe\nthis.");
        // Only the base64 data after the comma of the data URL is passed on, without its media
        // type.
        EXPECT_EQ(sent["messages"][1]["images"], json({"iVBORw0K"}));
        // JSON mode answers JSON.
        EXPECT_TRUE(json::accept(json::parse(r.body)["choices"][0]["message"]["content"].get<std::string>()));
    }
    {
        Served s(Side::OpenAINode);
        json schema = {{"type", "json_schema"},
                       {"json_schema", {{"name", "w"}, {"schema", {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}}}}};
        body["response_format"] = schema;
        auto r = post(s.port(), "/v1/chat/completions", body);
        ASSERT_EQ(r.status, 200) << r.body;
        // The content is itself JSON text, hence the second parse.
        EXPECT_EQ(json::parse(json::parse(r.body)["choices"][0]["message"]["content"].get<std::string>()), json({{"n", 1}}));
        json sent = s.last_chat();
        // No translation on this side: each parameter keeps its name and value, and stop remains a
        // plain string.
        for (const char* key : {"max_tokens", "temperature", "top_p", "stop", "seed", "presence_penalty", "frequency_penalty"})
            EXPECT_EQ(sent[key], body[key]) << key;
        EXPECT_EQ(sent["response_format"], schema);
        EXPECT_EQ(sent["messages"][1]["content"], body["messages"][1]["content"]);  // parts as given
    }
    {
        // The schema itself is Ollama's format.
        Served s(Side::OllamaNode);
        auto r = post(s.port(), "/v1/chat/completions", body);
        ASSERT_EQ(r.status, 200) << r.body;
        // Only the inner schema is sent; the wrapper with its type and name stays behind.
        EXPECT_EQ(s.last_chat()["format"], body["response_format"]["json_schema"]["schema"]);
    }
}

TEST(OpenAIApi, RefusalsAreErrorObjectsWithStatusesClientsDoNotRetry) {
    FakeScript strict;
    strict.strict_models = true;
    Served s(Side::OllamaNode, strict);
    const json user = {{{"role", "user"}, {"content", "hi"}}};
    // A null body stands for raw text that is cut off, and an empty code means that the answer's
    // code must be null. The message is checked by a fragment, not in full.
    struct Case {
        const char* what;
        json body;
        int status;
        std::string code;
        std::string message_has;
    } cases[] = {
        {"bad JSON", nullptr, 400, "", "unexpected EOF"},
        {"n above 1", {{"model", "llama3:8b"}, {"messages", user}, {"n", 2}}, 400, "", "\"n\""},
        {"unknown tool choice", {{"model", "llama3:8b"}, {"messages", user}, {"tools", {kWeatherTool}}, {"tool_choice", "always"}}, 400, "", "tool_choice"},
        {"choice names no tool", {{"model", "llama3:8b"}, {"messages", user}, {"tools", {kWeatherTool}},
                                  {"tool_choice", {{"type", "function"}, {"function", {{"name", "nope"}}}}}}, 400, "", "nope"},
        {"image by address to Ollama", {{"model", "llama3:8b"}, {"messages", {{{"role", "user"}, {"content", {{{"type", "image_url"}, {"image_url", {{"url", "https://example.invalid/a.png"}}}}}}}}}}, 400, "", "inline"},
        {"unknown part", {{"model", "llama3:8b"}, {"messages", {{{"role", "user"}, {"content", {{{"type", "input_audio"}}}}}}}}, 400, "", "input_audio"},
        {"unknown model", {{"model", "nope:1b"}, {"messages", user}}, 404, "model_not_found", "nope"},
        {"unknown model streamed", {{"model", "nope:1b"}, {"messages", user}, {"stream", true}}, 404, "model_not_found", "nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Broken JSON has to be written by hand, because dumping a json value gives valid text.
        auto r = c.body.is_null() ? http(s.port(), "POST", "/v1/chat/completions", "", "{\"model\":")
                                  : post(s.port(), "/v1/chat/completions", c.body);
        // This holds for the streamed row too: the refusal comes as a normal JSON answer with its
        // own status, not as an event inside a 200 stream.
        EXPECT_EQ(r.status, c.status) << r.body;
        // Compares just the 16 characters of the media type, so a charset may follow.
        EXPECT_EQ(r.header("content-type").substr(0, 16), "application/json");
        // OpenAI's client libraries read this header and do not repeat the request when it says
        // false.
        EXPECT_EQ(r.header("x-should-retry"), "false");
        auto j = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(j.contains("error")) << r.body;
        EXPECT_EQ(j["error"]["type"], "invalid_request_error");
        EXPECT_EQ(j["error"]["code"], c.code.empty() ? json(nullptr) : json(c.code));
        // The key must be present; its value is left open.
        EXPECT_TRUE(j["error"].contains("param"));
        EXPECT_NE(j["error"]["message"].get<std::string>().find(c.message_has), std::string::npos) << r.body;
    }
}

TEST(OpenAIApi, ModelRoutesEmbeddingsAndUnknownPaths) {
    Served s(Side::OllamaNode);
    auto list = json::parse(http(s.port(), "GET", "/v1/models").body);
    ASSERT_EQ(list["data"].size(), 1u);
    EXPECT_EQ(list["data"][0]["id"], "llama3:8b");
    EXPECT_TRUE(list["data"][0]["created"].is_number_integer());
    EXPECT_EQ(list["data"][0]["owned_by"], "ollama");
    auto one = http(s.port(), "GET", "/v1/models/llama3:8b");
    ASSERT_EQ(one.status, 200) << one.body;
    // Asking for one model gives the same object as its entry in the list.
    EXPECT_EQ(json::parse(one.body), list["data"][0]);
    Served slashed(Side::OpenAINode);
    // The id contains a slash, so the route has to take the rest of the path as the id and not
    // just one segment.
    slashed.stack->add_node("n2", slashed.fake.port(), {"org/model-7b"}, "lmstudio");
    auto with_slash = http(slashed.port(), "GET", "/v1/models/org/model-7b");
    ASSERT_EQ(with_slash.status, 200) << with_slash.body;
    EXPECT_EQ(json::parse(with_slash.body)["owned_by"], "lmstudio");
    auto missing = http(s.port(), "GET", "/v1/models/nope");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json::parse(missing.body)["error"]["code"], "model_not_found");

    auto unknown = post(s.port(), "/v1/audio/speech", json::object());
    EXPECT_EQ(unknown.status, 404);
    // Even a path that no route serves answers with an error object under /v1.
    EXPECT_EQ(json::parse(unknown.body)["error"]["type"], "invalid_request_error");
    // An unclean path keeps its method when redirected.
    auto moved = post(s.port(), "/v1//chat/completions", json::object());
    // Unlike 301, a 308 does not allow the client to turn its POST into a GET.
    EXPECT_EQ(moved.status, 308);
    EXPECT_EQ(moved.header("location"), "/v1/chat/completions");

    auto emb = post(s.port(), "/v1/embeddings", {{"model", "llama3:8b"}, {"input", {"red apple", "green pear"}}});
    ASSERT_EQ(emb.status, 200) << emb.body;
    auto e = json::parse(emb.body);
    ASSERT_EQ(e["data"].size(), 2u);
    EXPECT_EQ(e["data"][1]["index"], 1);
    EXPECT_EQ(e["data"][0]["embedding"].size(), 64u);
    // Both inputs went to the node in a single request.
    EXPECT_EQ(s.fake.count("/api/embed"), 1u);
    auto b64 = post(s.port(), "/v1/embeddings", {{"model", "llama3:8b"}, {"input", "red apple"}, {"encoding_format", "base64"}});
    ASSERT_EQ(b64.status, 200) << b64.body;
    // The vector is 64 floats of 4 bytes, 256 bytes in all. Base64 turns each started group of 3
    // bytes into 4 characters: (256 + 2) / 3 = 86 groups, so 344 characters.
    EXPECT_EQ(json::parse(b64.body)["data"][0]["embedding"].get<std::string>().size(), 4 * ((64 * 4 + 2) / 3));
    // Input given as token numbers, which OpenAI's own API accepts, is refused here.
    auto tokens = post(s.port(), "/v1/embeddings", {{"model", "llama3:8b"}, {"input", {{1, 2, 3}}}});
    EXPECT_EQ(tokens.status, 400);
}

TEST(OpenAIApi, TextCompletionsServeEditorsAutocomplete) {
    FakeScript script;
    script.fim_response = "return a + b;";
    Served s(Side::OllamaNode, script);
    auto r = post(s.port(), "/v1/completions",
                  {{"model", "llama3:8b"}, {"prompt", "int add(int a, int b) {\n  "}, {"suffix", "\n}\n"}, {"max_tokens", 32}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["object"], "text_completion");
    EXPECT_EQ(j["choices"][0]["text"], "return a + b;");
    EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
    // Fill-in-the-middle: the node got the text after the cursor as the suffix.
    auto sent = json::parse(s.fake.received().back().body);
    EXPECT_EQ(sent["suffix"], "\n}\n");

    auto streamed = post(s.port(), "/v1/completions",
                         {{"model", "llama3:8b"}, {"prompt", "x = "}, {"suffix", ";"}, {"stream", true}});
    ASSERT_EQ(streamed.status, 200);
    std::string text;
    // Completion chunks carry their piece directly in `text`, without the delta object of chat
    // chunks, so assemble() does not fit here.
    for (const auto& [name, data] : events_of(streamed.body))
        if (data != "[DONE]") text += json::parse(data)["choices"][0]["text"].get<std::string>();
    EXPECT_EQ(text, "return a + b;");
}

TEST(OpenAIApi, ResponsesApiTextToolsAndEvents) {
    Served s(Side::OllamaNode);
    // The Responses API puts the name and parameters at the top level of a tool, where chat nests
    // them under `function`.
    json tool = {{"type", "function"}, {"name", "get_weather"}, {"parameters", kWeatherTool["function"]["parameters"]}};
    auto r = post(s.port(), "/v1/responses",
                  {{"model", "llama3:8b"}, {"instructions", "Be brief."}, {"input", "Weather in Paris?"}, {"tools", {tool}}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["object"], "response");
    EXPECT_EQ(j["status"], "completed");
    // The call is the only output item; no empty text message stands beside it.
    ASSERT_EQ(j["output"].size(), 1u) << r.body;
    const json& call = j["output"][0];
    EXPECT_EQ(call["type"], "function_call");
    EXPECT_EQ(call["name"], "get_weather");
    EXPECT_EQ(json::parse(call["arguments"].get<std::string>()), json({{"city", "fake"}}));
    EXPECT_EQ(j["usage"]["input_tokens"], 7);
    // The instructions become a system message ahead of the input.
    EXPECT_EQ(s.last_chat()["messages"][0], json({{"role", "system"}, {"content", "Be brief."}}));

    // The call's output goes back as an input item; the answer streams as typed events.
    json input = {{{"role", "user"}, {"content", "Weather in Paris?"}},
                  {{"type", "function_call"}, {"call_id", call["call_id"]}, {"name", "get_weather"}, {"arguments", call["arguments"]}},
                  {{"type", "function_call_output"}, {"call_id", call["call_id"]}, {"output", "sunny"}}};
    auto streamed = post(s.port(), "/v1/responses", {{"model", "llama3:8b"}, {"input", input}, {"tools", {tool}}, {"stream", true}});
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    std::vector<std::string> kinds;
    std::string text;
    json completed;
    for (const auto& [name, data] : events_of(streamed.body)) {
        auto e = json::parse(data);
        EXPECT_EQ(e["type"], name);
        // Numbers start at 0 and have no gaps: the size is compared before the event's name is
        // added.
        EXPECT_EQ(e["sequence_number"], kinds.size());
        kinds.push_back(name);
        if (name == "response.output_text.delta") text += e["delta"].get<std::string>();
        if (name == "response.completed") completed = e["response"];
        if (name == "response.created") EXPECT_TRUE(e["response"]["output"].empty());
    }
    EXPECT_EQ(text, "The tool said: sunny");
    // A lower bound only, because the number of text deltas depends on how the answer is cut up.
    ASSERT_GE(kinds.size(), 7u);
    EXPECT_EQ(kinds.front(), "response.created");
    EXPECT_EQ(kinds.back(), "response.completed");
    // The last event repeats the complete text, so a client that ignores the deltas still gets it.
    EXPECT_EQ(completed["output"][0]["content"][0]["text"], "The tool said: sunny");
    // This request has no instructions, so the user message is at 0, the call at 1 and its output
    // at 2. The output item gave only a call id, yet the tool's name arrives with it.
    const json sent = s.last_chat()["messages"];
    EXPECT_EQ(sent[1]["tool_calls"][0]["function"]["name"], "get_weather");
    EXPECT_EQ(sent[2]["tool_name"], "get_weather");

    auto stored = post(s.port(), "/v1/responses", {{"model", "llama3:8b"}, {"input", "x"}, {"previous_response_id", "resp_1"}});
    // Continuing a stored response is refused with an error that names the field, instead of being
    // ignored.
    EXPECT_EQ(stored.status, 400);
    EXPECT_NE(json::parse(stored.body)["error"]["message"].get<std::string>().find("previous_response_id"), std::string::npos);
}

TEST(OpenAIApi, KeyRefusalsOnV1AreErrorObjectsAndListedOriginsGetCors) {
    FakeModelServer fake;
    config::Config cfg;
    cfg.auth.cors_origins = {"http://app.example:5173"};
    cfg.auth.api_key = "sekret";
    ApiStack stack(cfg);
    stack.add_node("n1", fake.port());
    // The body has no messages either, so the 401 shows that the key is checked before the request
    // itself.
    auto no_key = post(stack.port(), "/v1/chat/completions", {{"model", "llama3:8b"}});
    EXPECT_EQ(no_key.status, 401);
    EXPECT_EQ(json::parse(no_key.body)["error"]["code"], "invalid_api_key");
    // The IDE API keeps its plain text, under /v1 too.
    for (const char* path : {"/api/tasks", "/v1/code/completions", "/v1/agent/run"}) {
        auto ide = http(stack.port(), "POST", path);
        EXPECT_EQ(ide.status, 401) << path;
        EXPECT_EQ(ide.body, "unauthorized\n") << path;
    }

    const std::string origin = "Origin: http://app.example:5173\r\n";
    // Sent without a key on purpose: browsers do not attach the Authorization header to a
    // preflight, so it has to succeed without one.
    auto preflight = http(stack.port(), "OPTIONS", "/v1/chat/completions",
                          origin + "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization, content-type\r\n");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://app.example:5173");
    // The header names the browser asked for come back in the answer.
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "authorization, content-type");
    auto listed = post(stack.port(), "/v1/chat/completions",
                       {{"model", "llama3:8b"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
                       origin + "Authorization: Bearer sekret\r\n");
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.header("access-control-allow-origin"), "http://app.example:5173");
    // The key is right this time, so the refusal rests on the origin alone, and without the allow
    // header a browser would not show the answer to the page.
    auto other = post(stack.port(), "/v1/chat/completions", {{"model", "llama3:8b"}},
                      "Origin: http://evil.example\r\nAuthorization: Bearer sekret\r\n");
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.header("access-control-allow-origin"), "");

    // A body declared larger than the route takes is refused before it is read.
    auto big = parse_response(raw_exchange(stack.port(),
                                           "POST /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sekret\r\n"
                                           "Content-Type: application/json\r\nContent-Length: 9000000\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(json::parse(big.body)["error"]["code"], "request_too_large");
}

}  // namespace
}  // namespace kw::testing
