/*
 * Gets embedding vectors for a list of texts over two HTTP dialects. Embed ranks the nodes with
 * pickRanked and tries them in order: an OpenAI-style node goes through invokeEmbeddingsHTTP,
 * which also takes a base URL and credentials from its caller, and other nodes get a POST to
 * /api/embed. Each reply is parsed by the reader for its dialect, and both readers finish with
 * check_count, so a successful result holds exactly as many vectors as there were texts. The first
 * success ends the walk; otherwise the last node's error is returned.
 */
#include "dispatch/embeddings.h"

#include "base/json_in.h"
#include "base/json_out.h"
#include "base/strings.h"
#include "dispatch/dispatcher.h"
#include "dispatch/node_backend.h"
#include "dispatch/openai_chat.h"

namespace kw::dispatch {

namespace {

using nlohmann::json;

// Refuses the whole vector at the first element that is not a number, so a null inside the list
// cannot pass as a shorter or zero-filled embedding. Numbers are narrowed to float.
Result<std::vector<float>> vector_of(const json& v) {
    if (!v.is_array()) return Error("embedding is not a list of numbers");
    std::vector<float> out;
    out.reserve(v.size());
    for (const auto& x : v) {
        if (!x.is_number()) return Error("embedding is not a list of numbers");
        out.push_back(x.get<float>());
    }
    return out;
}

// Callers match vectors to texts by position, so a reply of 2 vectors for 3 inputs is an error
// rather than a partial result.
Status check_count(const EmbedResult& r, size_t inputs) {
    if (r.vectors.size() != inputs)
        return Error("model server returned " + std::to_string(r.vectors.size()) + " embeddings for " +
                     std::to_string(inputs) + " inputs");
    return {};
}

json texts_json(const std::vector<std::string>& inputs) {
    json list = json::array();
    for (const auto& t : inputs) list.push_back(t);
    return list;
}

}  // namespace

Result<EmbedResult> read_ollama_embed(std::string_view body, size_t inputs) {
    auto doc = kw::json::parse_json_body(body);
    if (!doc) return doc.error().wrap("decode embed response");
    EmbedResult out;
    // A reply without an "embeddings" array is not rejected here: it leaves vectors empty, and
    // check_count then reports 0 embeddings for the inputs.
    auto it = doc->is_object() ? doc->find("embeddings") : doc->end();
    if (doc->is_object() && it != doc->end() && it->is_array()) {
        for (const auto& v : *it) {
            auto vec = vector_of(v);
            if (!vec) return vec.error();
            out.vectors.push_back(std::move(*vec));
        }
    }
    if (doc->is_object()) out.prompt_tokens = kw::json::count_field(*doc, "prompt_eval_count");
    if (Status st = check_count(out, inputs); !st) return st.error();
    return out;
}

Result<EmbedResult> read_openai_embeddings(std::string_view body, size_t inputs) {
    auto doc = kw::json::parse_json_body(body);
    if (!doc) return doc.error().wrap("decode embeddings response");
    EmbedResult out;
    if (!doc->is_object() || !doc->contains("data") || !(*doc)["data"].is_array()) return Error("embeddings response has no data");
    const json& data = (*doc)["data"];
    // Sized up front because items may arrive out of order: with indexes 1 and 0, the first item
    // fills slot 1 and the second slot 0.
    out.vectors.resize(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        const json& item = data[i];
        if (!item.is_object() || !item.contains("embedding")) return Error("embeddings response item has no embedding");
        // Items name their place; servers keep the order, but the index is what counts.
        size_t at = item.contains("index") && item["index"].is_number_unsigned() ? item["index"].get<size_t>() : i;
        // The index comes from the server, so it is bounded before it is used to write into
        // vectors.
        if (at >= out.vectors.size()) return Error("embeddings response item index out of range");
        auto vec = vector_of(item["embedding"]);
        if (!vec) return vec.error();
        out.vectors[at] = std::move(*vec);
    }
    if (doc->contains("usage")) out.prompt_tokens = kw::json::count_field((*doc)["usage"], "prompt_tokens");
    if (Status st = check_count(out, inputs); !st) return st.error();
    return out;
}

Result<EmbedResult> invokeEmbeddingsHTTP(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                         const std::string& authorization, const std::string& model,
                                         const std::vector<std::string>& inputs, const std::string& label) {
    json body = {{"model", model}, {"input", texts_json(inputs)}, {"encoding_format", "float"}};
    // Trailing slashes go first, so a base ending in "/v1/" gives "/v1/embeddings" without a
    // double slash.
    net::ClientRequest req = net::json_post(trim_trailing_slashes(base) + "/embeddings", dump_json(body));
    if (!authorization.empty()) req.headers.set("Authorization", authorization);
    auto res = client.send(ctx, req);
    if (!res) return res.error().wrap(label);
    if (res->status != 200) return returned_error(label, res->status, res->body);
    auto out = read_openai_embeddings(res->body, inputs.size());
    if (!out) return out.error().wrap(label);
    out->model = model;
    out->served_by = label;
    return out;
}

Result<EmbedResult> Dispatcher::Embed(const Ctx& ctx, const std::string& model,
                                      const std::vector<std::string>& inputs) const {
    auto ranked = pickRanked(model);
    if (!ranked) return ranked.error();
    Error last;
    for (const auto& node : *ranked) {
        // Resolved per node, since model_for may fall back to the node's own first model; the
        // result then names the model actually asked of that node.
        std::string m = model_for(node, model);
        Result<EmbedResult> res = Error("");
        if (is_openai_backend(node.Backend)) {
            res = invokeEmbeddingsHTTP(ctx, client_, openai_base(node), "", m, inputs, "node " + node.ID);
        } else {
            json body = {{"model", m}, {"input", texts_json(inputs)}};
            auto sent = client_.send(ctx, net::json_post("http://" + node.Address + "/api/embed", dump_json(body)));
            if (!sent) res = sent.error().wrap("node " + node.ID);
            else if (sent->status != 200) res = returned_error("node " + node.ID, sent->status, sent->body);
            else res = read_ollama_embed(sent->body, inputs.size());
        }
        if (res) {
            res->model = m;
            // Replaces the "node ..." label that invokeEmbeddingsHTTP stored with the bare id, so
            // both dialects report the node alike.
            res->served_by = node.ID;
            return res;
        }
        last = res.error();
        // Once the context is done, further nodes are not tried; the error of the node just called
        // is kept.
        if (ctx.done()) break;
    }
    return last.wrap("all " + std::to_string(ranked->size()) + " candidate node(s) failed");
}

}  // namespace kw::dispatch
