#pragma once
// What a node's backend decides about how it is spoken to: Ollama-style nodes take
// /api/*, LM Studio and AirLLM nodes the OpenAI-compatible /v1/*.

#include <string>

#include "base/error.h"
#include "registry/registry.h"

namespace kw::dispatch {

bool is_openai_backend(const std::string& backend);

// The model asked for, else the node's first.
std::string model_for(const registry::Node& node, const std::string& asked);

// An OpenAI-style server answers only for a loaded model; says so instead of sending a
// request that can only fail.
Status requireLoadedModel(const registry::Node& node, const std::string& model);

// The node's OpenAI-compatible base URL (".../v1").
std::string openai_base(const registry::Node& node);

}  // namespace kw::dispatch
