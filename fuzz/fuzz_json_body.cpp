// Request bodies: Go-compatible first-value parsing, then the record decoders the handlers
// run on what parsed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_in.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto v = json::parse_json_body(body);
    if (!v) return 0;
    (void)json::kind_of(*v);
    (void)v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!v->is_object()) return 0;
    std::string text;
    int64_t i64 = 0;
    int i = 0;
    double d = 0;
    bool b = false;
    std::vector<std::string> list;
    nlohmann::json raw, obj;
    json::ObjectDecoder dec(*v, "api.fuzzRequest");
    dec.field("text", &text)
        .field("Limit", &i64)
        .field("count", &i)
        .field("temperature", &d)
        .field("stream", &b)
        .field("tags", &list)
        .field("params", &raw)
        .object_field("metadata", &obj);
    (void)dec.status();
    (void)json::count_field(*v, "prompt_tokens");
    return 0;
}
