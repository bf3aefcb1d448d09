#pragma once
// One inference node as the registry holds it and as node listings carry it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_out.h"

namespace kw::registry {

struct Node {
    std::string ID;
    std::string Address;
    std::vector<std::string> Models;  // the first is the node's current model
    bool Healthy = false;
    std::chrono::system_clock::time_point LastSeen{};
    double Load = 0;
    std::vector<std::string> Capabilities;
    std::string ClientIP;
    std::string CurrentTask;
    std::string APIBase;
    std::string Backend;
    int64_t BytesSent = 0;
    int64_t TokensIn = 0;
    int64_t TokensOut = 0;
    // What the node's own model server check last failed with, as its worker reported it;
    // empty while the model server answers. A node reporting one is out of rotation.
    std::string ModelServerError;
    // Round trip of the last answered health probe (smoothed), in milliseconds; 0 until one.
    double RTTMs = 0;

    bool HasModel(const std::string& name) const;
    bool HasCapability(const std::string& tag) const;
};

// The node's JSON record, keys in declared order, empty optional fields left out.
json::Value to_json(const Node& n);

}  // namespace kw::registry

namespace kw::registry {

// Reads a node record as the register request carries it; errors in the JSON decoder's words.
Result<Node> node_from_json(const std::string& body);

}  // namespace kw::registry
