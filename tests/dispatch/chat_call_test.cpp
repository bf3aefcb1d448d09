// Structured chats in the model servers' dialects: what Ollama's /api/chat is sent for an
// OpenAI-form conversation, and how answers of both dialects, whole or in fragments, come
// together into tool calls under the bounds a model's output is held to.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/answer_builder.h"
#include "dispatch/ollama_chat.h"
#include "dispatch/openai_chat.h"

namespace kw::dispatch {
namespace {

using nlohmann::json;

// In these initialisers a list made up of pairs that start with a string becomes a JSON object, so
// this is an array of two tool objects.
const json kTools = json::array({{{"type", "function"}, {"function", {{"name", "a"}}}},
                                 {{"type", "function"}, {"function", {{"name", "b"}}}}});

// A refused call is reported with its message and gives a null document, so the result is only
// parsed when there is one.
json ollama_body(const ChatCall& call) {
    auto body = ollama_chat_body(call, "m", false);
    EXPECT_TRUE(body) << (body ? "" : body.error().message());
    return body ? json::parse(*body) : json();
}

TEST(OllamaChat, ToolChoiceIsEmulatedWithTheToolsOffered) {
    // A null or "auto" choice offers both tools, and "none" drops the `tools` key. "required"
    // keeps both and adds a system line; naming a tool narrows the list to that one and adds a
    // line with its name.
    struct Case {
        json choice;
        std::vector<std::string> offered;  // empty: no tools key
        std::string nudge;                 // the system line added last, if any
    } cases[] = {
        {nullptr, {"a", "b"}, ""},
        {"auto", {"a", "b"}, ""},
        {"none", {}, ""},
        {"required", {"a", "b"}, "Answer by calling one of the provided tools."},
        {{{"type", "function"}, {"function", {{"name", "b"}}}}, {"b"}, "Answer by calling the tool \"b\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice.dump());
        ChatCall call;
        call.messages = {{{"role", "user"}, {"content", "hi"}}};
        call.tools = kTools;
        call.tool_choice = c.choice;
        json body = ollama_body(call);
        std::vector<std::string> offered;
        if (body.contains("tools"))
            for (const auto& t : body["tools"]) offered.push_back(t["function"]["name"]);
        EXPECT_EQ(offered, c.offered);
        const json& last = body["messages"].back();
        // Without a nudge the conversation must still end with the user's message, so no stray
        // system line was added.
        if (c.nudge.empty()) EXPECT_EQ(last["role"], "user");
        else EXPECT_EQ(last, json({{"role", "system"}, {"content", c.nudge}}));
    }
}

// OpenAI's form carries arguments as JSON text, while the Ollama body needs them as an object, so
// the text is parsed on the way. Empty text becomes {} and null content becomes "".
TEST(OllamaChat, ToolCallArgumentsTravelAsObjectsOrAreRefused) {
    ChatCall call;
    call.messages = {{{"role", "user"}, {"content", "hi"}},
                     {{"role", "assistant"}, {"content", nullptr},
                      {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "a"}, {"arguments", "{\"x\":1}"}}}},
                                      {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "b"}, {"arguments", ""}}}}}}},
                     {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "ok"}}};
    json body = ollama_body(call);
    EXPECT_EQ(body["messages"][1]["content"], "");
    EXPECT_EQ(body["messages"][1]["tool_calls"][0]["function"]["arguments"], json({{"x", 1}}));
    EXPECT_EQ(body["messages"][1]["tool_calls"][1]["function"]["arguments"], json::object());
    // The tool message carries just the id c2; the name comes from the assistant's earlier call
    // with that id.
    EXPECT_EQ(body["messages"][2]["tool_name"], "b");  // found by the call's id

    // Valid JSON, but an array and not an object, so the whole call is refused with status 400.
    call.messages[1]["tool_calls"][0]["function"]["arguments"] = "[1,2]";
    auto refused = ollama_chat_body(call, "m", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 400);
}

TEST(AnswerBuilder, FragmentsJoinByTheServersIndexAndGetIds) {
    std::vector<ChatDelta> seen;
    DeltaFn on = [&](const ChatDelta& d) { seen.push_back(d); };
    // The builder is handed a pointer to the callback and calls it as fragments arrive, so `on`
    // has to outlive it.
    AnswerBuilder b(&on);
    // The server's indexes 3 and 5 serve only to match fragments; they need not start at 0 or be
    // consecutive. The third fragment has index 3 again, so its text completes the first call's
    // {"x" to {"x":1}.
    ASSERT_TRUE(b.add_tool_fragment(3, "", "a", "{\"x\""));
    ASSERT_TRUE(b.add_tool_fragment(5, "id5", "b", ""));
    ASSERT_TRUE(b.add_tool_fragment(3, "", "", ":1}"));
    b.set_finish_reason("stop");
    InvokeResult r = b.take();
    ASSERT_EQ(r.ToolCalls.size(), 2u);
    EXPECT_EQ(r.ToolCalls[0].arguments, "{\"x\":1}");
    // The server sent no id for this call, so the builder made one; an id that was sent is kept,
    // as the next check shows.
    EXPECT_TRUE(r.ToolCalls[0].id.starts_with("call_")) << r.ToolCalls[0].id;
    EXPECT_EQ(r.ToolCalls[1].id, "id5");
    EXPECT_EQ(r.FinishReason, "tool_calls");  // whatever the server said
    // Deltas are numbered from 0 in the order calls began, the first naming the call.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].tool_index, 0);
    EXPECT_EQ(seen[0].tool_id, r.ToolCalls[0].id);
    EXPECT_EQ(seen[1].tool_index, 1);
    EXPECT_EQ(seen[2].tool_index, 0);
    // The id goes out with a call's first delta only; later ones are matched by `tool_index`.
    EXPECT_EQ(seen[2].tool_id, "");
}

TEST(AnswerBuilder, AModelsCallsAreBounded) {
    AnswerBuilder many(nullptr);
    Status st;
    // Tries up to one call more than the limit and stops at the first refusal, so a failed status
    // at the end means the bound held.
    for (size_t i = 0; i <= kMaxToolCalls && st; ++i) st = many.add_tool_call("", "a", "{}");
    EXPECT_FALSE(st);
    AnswerBuilder big(nullptr);
    std::string mib(1 << 20, 'x');
    int taken = 0;
    while (taken < 5 && big.add_tool_fragment(0, "", "a", mib)) ++taken;
    EXPECT_EQ(taken, 4);  // 4 MiB of arguments at most
    AnswerBuilder wordy(nullptr);
    // Two of these exceed the limit by one or two bytes. The reasoning fits alone and the content
    // is then refused, so both draw on one shared allowance.
    std::string half(kMaxAnswerBytes / 2 + 1, 'x');
    EXPECT_TRUE(wordy.add_reasoning(half));
    EXPECT_FALSE(wordy.add_content(half));
}

TEST(ChatLines, StreamedAnswersOfBothDialects) {
    AnswerBuilder o(nullptr);
    // The readers' value says whether to go on: true for more lines, false once the answer is
    // complete. A failure is kept apart from both, in the result itself.
    EXPECT_TRUE(*read_ollama_chat_line(R"({"message":{"content":"hel"},"done":false})", o));
    EXPECT_TRUE(*read_ollama_chat_line("not json", o));  // skipped
    EXPECT_FALSE(*read_ollama_chat_line(
        R"({"message":{"content":"lo","tool_calls":[{"function":{"name":"a","arguments":{"x":1}}}]},"done":true,)"
        R"("done_reason":"stop","prompt_eval_count":3,"eval_count":4})",
        o));
    InvokeResult r = o.take();
    EXPECT_EQ(r.Content, "hello");
    ASSERT_EQ(r.ToolCalls.size(), 1u);
    // Ollama sends arguments as an object; the builder holds them as JSON text, the same form the
    // other dialect gives.
    EXPECT_EQ(r.ToolCalls[0].arguments, R"({"x":1})");
    EXPECT_EQ(r.PromptTokens, 3);
    EXPECT_EQ(r.CompletionTokens, 4);

    AnswerBuilder a(nullptr);
    // A finish reason does not end this stream; the [DONE] line does.
    EXPECT_TRUE(*read_openai_chat_line(R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})", a));
    EXPECT_FALSE(*read_openai_chat_line("data: [DONE]", a));
    // With no tool calls the server's own reason is kept, unlike in the fragment test, where
    // "stop" gave way to "tool_calls".
    EXPECT_EQ(a.take().FinishReason, "length");
    // A model's arguments nested past the bounds make no document.
    std::string deep = std::string(500, '[') + std::string(500, ']');
    AnswerBuilder d(nullptr);
    std::string body = R"({"message":{"tool_calls":[{"function":{"name":"a","arguments":{"x":)" + deep + "}}}]}}";
    // The same bytes are judged in two ways: as a whole answer they are an error, since nothing
    // else could follow, while as one line of a stream they are passed over. Neither may leave a
    // half-read tool call in the builder.
    EXPECT_FALSE(read_ollama_chat(body, d));
    EXPECT_TRUE(*read_ollama_chat_line(body, d));  // a line is skipped
    EXPECT_FALSE(d.has_tool_calls());

    AnswerBuilder e(nullptr);
    auto failed = read_openai_chat_line(R"(data: {"error":{"message":"overloaded"}})", e);
    // An error object inside the stream fails the read with the server's message, whereas an
    // unreadable line is skipped.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "overloaded");
}

}  // namespace
}  // namespace kw::dispatch
