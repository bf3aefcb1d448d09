// POST /v1/embeddings: OpenAI's embeddings request, served by the nodes (Ollama's
// /api/embed, or an OpenAI-compatible server's own route) or a remote provider.

#include <cstring>

#include <openssl/evp.h>

#include "api/chat.h"
#include "api/openai_error.h"
#include "api/server.h"
#include "base/json_in.h"
#include "dispatch/pool.h"

namespace kw::api {

namespace {

struct EmbeddingsRequest {
    std::string model;
    std::vector<std::string> inputs;
    bool base64 = false;
    std::string provider;
};

Result<EmbeddingsRequest> decode_embeddings(const std::string& body) {
    auto doc = json::parse_json_body(body);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error("request body must be a JSON object");
    EmbeddingsRequest req;
    const auto& d = *doc;
    if (!d.contains("model") || !d["model"].is_string()) return Error("\"model\" is required");
    req.model = d["model"].get<std::string>();
    if (d.contains("provider") && d["provider"].is_string()) req.provider = d["provider"].get<std::string>();
    const auto input = d.contains("input") ? d["input"] : nlohmann::json();
    if (input.is_string()) {
        req.inputs.push_back(input.get<std::string>());
    } else if (input.is_array() && !input.empty()) {
        for (const auto& t : input) {
            // Token lists are a tokenizer's numbers, which only OpenAI's own models read.
            if (!t.is_string()) return Error("\"input\" must be a string or an array of strings; token arrays are not supported");
            req.inputs.push_back(t.get<std::string>());
        }
    } else {
        return Error("\"input\" must be a string or a non-empty array of strings");
    }
    if (req.inputs.size() > dispatch::kMaxEmbedInputs)
        return Error("\"input\" holds more than " + std::to_string(dispatch::kMaxEmbedInputs) + " texts");
    if (d.contains("encoding_format") && !d["encoding_format"].is_null()) {
        const auto& f = d["encoding_format"];
        if (f != "float" && f != "base64") return Error("\"encoding_format\" must be \"float\" or \"base64\"");
        req.base64 = f == "base64";
    }
    if (d.contains("dimensions") && !d["dimensions"].is_null())
        return Error("\"dimensions\" is not supported: the model's own size is used");
    return req;
}

// OpenAI's base64 form: the floats' little-endian bytes.
std::string base64_of(const std::vector<float>& v) {
    std::string bytes(v.size() * sizeof(float), '\0');
    for (size_t i = 0; i < v.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &v[i], sizeof bits);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

void Handlers::Embeddings(net::Request& r, net::ResponseWriter& w) {
    auto req = decode_embeddings(r.body);
    if (!req) return write_invalid_request(w, req.error().message());
    if (!pool) return write_openai_error(w, 503, "execution pool unavailable", "server_error", "");
    auto res = pool->ExecuteEmbed(r.ctx, req->model, req->inputs, req->provider);
    if (!res) return write_openai_failure(w, res.error());
    json::Value data = json::Value::array();
    for (size_t i = 0; i < res->vectors.size(); ++i) {
        json::Value item = json::Value::object();
        item["object"] = "embedding";
        item["index"] = i;
        if (req->base64) {
            item["embedding"] = base64_of(res->vectors[i]);
        } else {
            json::Value vec = json::Value::array();
            for (float f : res->vectors[i]) vec.push_back(f);
            item["embedding"] = std::move(vec);
        }
        data.push_back(std::move(item));
    }
    json::Value body = json::Value::object();
    body["object"] = "list";
    body["data"] = std::move(data);
    body["model"] = req->model;
    body["usage"] = json::Value::object({{"prompt_tokens", res->prompt_tokens}, {"total_tokens", res->prompt_tokens}});
    writeJSON(w, 200, body);
}

}  // namespace kw::api
