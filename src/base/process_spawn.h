#pragma once
// Pieces shared by the two ways of running a program (run to completion, and a child that
// lives alongside us); not for other modules.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace kw::process::detail {

// Closes on scope exit; -1 means nothing to close.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset();
};

// A pipe whose two ends are close-on-exec and non-blocking.
bool make_pipe(Fd& r, Fd& w);
void set_blocking(int fd);
// A process descriptor for `pid` (close-on-exec), or -1 where the kernel has none.
int open_pidfd(pid_t pid);
// Writes to a pipe whose reader may have gone without raising SIGPIPE in this process.
ssize_t write_quietly(int fd, const char* data, size_t n);
// Go's name for a signal ("killed", "terminated").
std::string signal_name(int sig);

// Starts `program` (looked up on PATH unless it holds a '/') in a process group of its own
// with `in_fd` (-1: /dev/null), `out_fd` and `err_fd` as its standard streams, in `opts.dir`
// with `opts.env` added. Only a failure to start is an error, worded as Go words it.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, const Options& opts, int in_fd,
                    int out_fd, int err_fd);

}  // namespace kw::process::detail
