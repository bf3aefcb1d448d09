#pragma once
// The command line, parsed with the rules of Go's flag package: one or two leading dashes,
// "-name=value" or "-name value", bare boolean flags, parsing stops at the first non-flag.

#include <string>
#include <vector>

namespace kw::app {

struct Flags {
    std::string config = "config.yaml";
    std::string mode;
    int port = 0;
    std::string advertise;
    std::string bind;
    bool version = false;
    // The folder to open at start: -workspace, or the one argument after the flags.
    std::string workspace;
};

struct FlagParse {
    enum Outcome { kOk, kHelp, kError } outcome = kOk;
    std::string message;  // with kError: what was wrong ("flag provided but not defined: -x")
};

FlagParse parse_flags(const std::vector<std::string>& args, Flags* out);
std::string usage_text(const std::string& program);

}  // namespace kw::app
