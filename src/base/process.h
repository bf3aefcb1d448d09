#pragma once
// Running a program to completion: no shell, its standard output and error each collected
// into memory, optional text on its standard input. The child runs in a process group of
// its own, so when the context ends the whole group is killed (whatever the program started
// goes too), and the child is always reaped before `run` returns.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace kw::process {

struct Options {
    std::string dir;                         // working folder; empty: ours
    std::map<std::string, std::string> env{};  // added to (or replacing in) our environment
    std::optional<std::string> stdin_text{};  // none: the child reads /dev/null
    // Bytes kept of each of standard output and error; 0 keeps everything. The rest is
    // read and dropped, so a chatty child neither blocks on a full pipe nor fills memory.
    size_t max_output = 0;
};

struct Outcome {
    int exit_code = -1;  // -1 when a signal ended the child
    int signal = 0;      // the signal that ended it, if any
    bool killed_by_ctx = false;
    std::string out;
    std::string err;
    bool truncated = false;  // output beyond Options::max_output was dropped

    bool success() const { return exit_code == 0; }
    // Go's wording of an unsuccessful end ("exit status 1", "signal: killed"); empty on success.
    std::string failure() const;
};

// `program` without a '/' is looked up on PATH. Only a failure to start is an error
// ("exec: \"git\": executable file not found in $PATH", "chdir /x: no such file or
// directory", or the context's own error when it ended before the start); how the child
// ended is in the outcome.
Result<Outcome> run(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                    const Options& opts = {});

}  // namespace kw::process
