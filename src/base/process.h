#pragma once
// Running a program to completion: no shell, its standard output and error each collected
// into memory (up to an optional cap per stream; the rest is read and dropped, so a chatty
// child never grows our memory), optional text on its standard input. The child runs in a process group of
// its own, so when the context ends the whole group is killed (whatever the program started
// goes too), and the child is always reaped before `run` returns.

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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
    // Bytes kept of each output stream; 0 keeps everything.
    size_t max_out = 0;
    size_t max_err = 0;
};

struct Outcome {
    int exit_code = -1;  // -1 when a signal ended the child
    int signal = 0;      // the signal that ended it, if any
    bool killed_by_ctx = false;
    std::string out;
    std::string err;
    // More arrived than the cap kept.
    bool out_truncated = false;
    bool err_truncated = false;

    bool success() const { return exit_code == 0; }
    // Go's wording of an unsuccessful end ("exit status 1", "signal: killed"); empty on success.
    std::string failure() const;
};

// Go's exec.LookPath: a name with a '/' as it is, any other searched on PATH
// ("exec: \"gopls\": executable file not found in $PATH").
Result<std::string> look_path(const std::string& program);

// `program` without a '/' is looked up on PATH. Only a failure to start is an error
// ("exec: \"git\": executable file not found in $PATH", "chdir /x: no such file or
// directory", or the context's own error when it ended before the start); how the child
// ended is in the outcome.
Result<Outcome> run(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                    const Options& opts = {});

// A program that runs alongside us and is spoken to over pipes on its standard input,
// output and error (a language server). Like `run`'s children it leads a process group of
// its own, and the whole group goes when it is killed or ends.
//
// Reads, writes, `kill` and `wait` may be called from different threads at once (one reader
// per stream). A process id is signalled only while the child is not yet reaped, so a kill
// can never reach an unrelated process that reused the id.
class Child {
public:
    // `opts.stdin_text` is not used: the input stays open for `write_all`.
    static Result<std::unique_ptr<Child>> start(const std::string& program, const std::vector<std::string>& args,
                                                const Options& opts = {});
    // Kills the group and reaps the child if that has not happened yet.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `data` to the child's input. Fails when the child no longer reads it
    // ("write |1: broken pipe"), once it was killed, or when the context ends (its error).
    Status write_all(const Ctx& ctx, std::string_view data);
    // Up to `n` bytes of the child's output or error stream, waiting for some. 0 at the end
    // of the stream, which also comes once the child was killed or has been reaped and no
    // more bytes are waiting.
    Result<size_t> read_out(char* buf, size_t n);
    Result<size_t> read_err(char* buf, size_t n);
    // As `read_out`, but gives up with the error `kInterrupted`, reading nothing, once
    // `interrupt_fd` is readable (the caller resets it).
    Result<size_t> read_out_interruptible(char* buf, size_t n, int interrupt_fd);
    static constexpr const char* kInterrupted = "read |0: interrupted";

    // SIGKILL to the group; wakes every read and write. Any number of times, from any thread.
    void kill();
    // Waits until the child ends, kills what is left of its group, reaps it and says how it
    // ended. The first call reaps; later ones return the same outcome.
    Outcome wait();
    // Whether the child ends within `d` (without reaping it).
    bool ended_within(Clock::duration d);

private:
    Child() = default;
    Result<size_t> read_from(int fd, char* buf, size_t n, int interrupt_fd = -1);
    void wake_locked();

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;  // our ends, non-blocking
    int wake_r_ = -1, wake_w_ = -1;      // readable once killed or reaped: ends every wait
    int pidfd_ = -1;

    // Set once killed or reaped; read without the lock so a write costs no extra system call.
    std::atomic<bool> woken_ = false;
    std::mutex mu_;  // guards the fields below and every signal sent
    bool reaped_ = false;
    Outcome outcome_;
};

}  // namespace kw::process
