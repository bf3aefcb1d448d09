// JSON answer encoding: a chat-completion-sized record and a node listing; reading a model
// server's answer that carries its prompt's tokens (`context`), whole and only the fields used.
#include <benchmark/benchmark.h>

#include "base/json_in.h"
#include "base/json_out.h"

namespace {

kw::json::Value chat_answer(size_t content_bytes) {
    kw::json::Value v;
    v["id"] = "chatcmpl-0123456789abcdef";
    v["object"] = "chat.completion";
    v["created"] = 1765000000;
    v["model"] = "llama3:8b";
    kw::json::Value msg;
    msg["role"] = "assistant";
    std::string content;
    while (content.size() < content_bytes) content += "Here is <code> & some text with \"quotes\" and ünïcode. ";
    msg["content"] = content;
    v["choices"] = kw::json::Value::array({{{"index", 0}, {"message", msg}, {"finish_reason", "stop"}}});
    v["usage"] = {{"prompt_tokens", 123}, {"completion_tokens", 456}, {"total_tokens", 579}};
    return v;
}

void BM_EncodeChatAnswer(benchmark::State& state) {
    auto v = chat_answer(static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = kw::json::encode(v);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeChatAnswer)->Arg(256)->Arg(16 << 10);

void BM_EncodeNodeList(benchmark::State& state) {
    kw::json::Value list = kw::json::Value::array();
    for (int i = 0; i < state.range(0); ++i) {
        list.push_back({{"id", "node-" + std::to_string(i)},
                        {"address", "127.0.0.1:" + std::to_string(9000 + i)},
                        {"models", {"llama3:8b", "qwen2.5-coder:7b"}},
                        {"load", 0.25 * (i % 4)},
                        {"healthy", i % 3 != 0}});
    }
    for (auto _ : state) benchmark::DoNotOptimize(kw::json::encode(list));
}
BENCHMARK(BM_EncodeNodeList)->Arg(10)->Arg(200);

// An Ollama /api/generate answer with `context` tokens, as the final answer or stream line.
std::string generate_answer(int tokens) {
    std::string body = R"({"model":"llama3:8b","created_at":"2026-01-01T00:00:00Z","response":"Hello! How can I help?",)"
                       R"("done":true,"done_reason":"stop","context":[)";
    for (int i = 0; i < tokens; ++i) body += (i ? "," : "") + std::to_string(100000 + i * 7);
    body += R"(],"total_duration":123456,"prompt_eval_count":4000,"eval_count":96,"eval_duration":2000})";
    return body;
}

void BM_ReadGenerateAnswerWhole(benchmark::State& state) {
    const std::string body = generate_answer(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(kw::json::parse_json_body(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadGenerateAnswerWhole)->Arg(0)->Arg(4096);

void BM_ReadGenerateAnswerFields(benchmark::State& state) {
    const std::string body = generate_answer(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(kw::json::parse_json_fields(body, {"response", "prompt_eval_count", "eval_count"}));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadGenerateAnswerFields)->Arg(0)->Arg(4096);

}  // namespace
