#pragma once
// Embeddings of texts from a model server: Ollama-style nodes through POST /api/embed,
// OpenAI-compatible nodes and remote providers through /embeddings.

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http_client.h"

namespace kw::dispatch {

struct EmbedResult {
    std::vector<std::vector<float>> vectors;  // one per input, in order
    int prompt_tokens = 0;
    std::string model;
    std::string served_by;  // the node's id or the provider's name
};

// A request may carry at most this many texts (OpenAI's own limit).
inline constexpr size_t kMaxEmbedInputs = 2048;

// The answers of the two dialects; `inputs` is how many vectors must come back.
Result<EmbedResult> read_ollama_embed(std::string_view body, size_t inputs);
Result<EmbedResult> read_openai_embeddings(std::string_view body, size_t inputs);

// POST {base}/embeddings with the texts, asking for plain numbers.
Result<EmbedResult> invokeEmbeddingsHTTP(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                         const std::string& authorization, const std::string& model,
                                         const std::vector<std::string>& inputs, const std::string& label);

}  // namespace kw::dispatch
