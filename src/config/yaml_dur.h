#pragma once
// A duration as the configuration files write it: "5s", "1h0m0s", or {duration: 90m}.

#include <chrono>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "base/gotext.h"

namespace kw::config {

struct YAMLDur {
    Nanos d{0};

    YAMLDur() = default;
    template <typename Rep, typename Period>
    YAMLDur(std::chrono::duration<Rep, Period> v) : d(std::chrono::duration_cast<Nanos>(v)) {}

    std::string text() const { return format_duration(d); }
    friend bool operator==(const YAMLDur&, const YAMLDur&) = default;
};

// Reads a scalar duration text or a mapping with the single key `duration`.
Result<YAMLDur> decode_duration(const YAML::Node& node);

}  // namespace kw::config
