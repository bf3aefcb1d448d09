#pragma once
// Asking a model server which models it serves.

#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace kw::dispatch {

// Names from an Ollama-style server's /api/tags, in the server's order (5-second limit).
Result<std::vector<std::string>> DetectModels(const Ctx& ctx, const std::string& base_url);
// IDs from an OpenAI-compatible server's /models, in the server's order (5-second limit).
Result<std::vector<std::string>> DetectOpenAIModels(const Ctx& ctx, const std::string& base_url);

}  // namespace kw::dispatch
