#pragma once
// Decoding YAML over existing values the way Go's yaml.v3 does: absent keys keep their
// values, type mismatches are collected as "line N: cannot unmarshal !!tag `v` into T",
// unknown keys are ignored (and can be listed afterwards, for a warning).

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "config/yaml_dur.h"

namespace kw::config {

class YamlDecoder {
public:
    void value(const YAML::Node& n, std::string& out);
    void value(const YAML::Node& n, bool& out);
    void value(const YAML::Node& n, int& out);
    void value(const YAML::Node& n, int64_t& out);
    void value(const YAML::Node& n, double& out);
    void value(const YAML::Node& n, YAMLDur& out);
    void value(const YAML::Node& n, std::vector<std::string>& out);
    void value(const YAML::Node& n, std::optional<std::chrono::system_clock::time_point>& out);

    // Decodes `map[key]` into `out` when the key is present.
    template <typename T>
    void field(const YAML::Node& map, const char* key, T& out) {
        known(map, key);
        if (failed()) return;
        if (YAML::Node n = map[key]) value(n, out);
    }

    // Records that the mapping `map` has a key `key` this program reads.
    void known(const YAML::Node& map, const char* key);
    // The keys of the mappings decoded below `root` that nothing read, as dotted paths
    // ("prot", "provider.olama_url", "mcp_servers[1].cmd"), in document order.
    std::vector<std::string> unknown_keys(const YAML::Node& root) const;

    // Checks that `n` is a mapping (a null node counts as an empty one). Records an error otherwise.
    bool expect_map(const YAML::Node& n, const char* into);
    bool expect_seq(const YAML::Node& n, const char* into);

    void type_error(const YAML::Node& n, const char* into);
    // An error that ends decoding at once (a malformed duration).
    void fail(Error e) { fatal_ = std::move(e); has_fatal_ = true; }
    bool failed() const { return has_fatal_; }

    Status result() const;

private:
    const std::set<std::string>* known_keys(const YAML::Node& map) const;
    void collect_unknown(const YAML::Node& map, const std::string& prefix, std::vector<std::string>& out) const;

    std::vector<std::pair<YAML::Node, std::set<std::string>>> known_;
    std::vector<std::string> errors_;
    Error fatal_;
    bool has_fatal_ = false;
};

// Parses a document; empty or comment-only input fails with "EOF".
Result<YAML::Node> parse_yaml_document(const std::string& text);

}  // namespace kw::config
