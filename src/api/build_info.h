#pragma once
// What the binary knows about its own build: the compiler and, when the build ran inside a
// git checkout, the revision, its commit time and whether the tree had changes.

#include <string>

namespace kw::api {

struct BuildInfo {
    std::string toolchain;     // "g++ 12.2.0"
    std::string vcs_revision;  // empty when the build recorded none
    std::string vcs_time;      // commit time, RFC 3339 in UTC
    bool vcs_modified = false;
};

const BuildInfo& build_info();

}  // namespace kw::api
