#include "config/yaml_dur.h"

namespace kw::config {

Result<YAMLDur> decode_duration(const YAML::Node& node) {
    if (node.IsScalar()) {
        auto d = parse_duration(node.Scalar());
        if (!d) return d.error();
        return YAMLDur(*d);
    }
    if (node.IsMap() && node.size() == 1 && node["duration"] && node["duration"].IsScalar()) {
        auto d = parse_duration(node["duration"].Scalar());
        if (!d) return d.error();
        return YAMLDur(*d);
    }
    return Error("config: invalid duration YAML node");
}

}  // namespace kw::config
