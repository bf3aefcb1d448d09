#pragma once
// Interactive shells on pseudo-terminals for the browser's terminal panel. A session lives
// from a successful start until its shell exits or it is killed; browsers attach to it over
// a WebSocket, any number of times, one after another.

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace kw::net {
class WebSocketConn;
}

namespace kw::terminal {

struct Session;

// KEY=VALUE entries of the text of a workspace environment file (`.kilnworth/env`), in
// file order: lines trimmed, blank and `#` lines skipped, lines without `=` ignored.
std::vector<std::string> ParseWorkspaceEnv(std::string_view text);

// A terminal size in character cells; zero leaves the size unset.
struct WindowSize {
    int cols = 0;
    int rows = 0;
};

// The largest size taken; bigger figures are taken as this.
inline constexpr int kMaxCols = 1000;
inline constexpr int kMaxRows = 500;

// A resize request from a browser: a binary WebSocket message holding the JSON object
// {"type":"resize","cols":C,"rows":R} with both figures at least 1. Typed input arrives
// as text messages, so no keystroke or paste can look like one.
bool ParseResizeMessage(std::string_view data, WindowSize* out);

// The program a start runs: `shell` when given, else $SHELL, else /bin/zsh; bare names are
// looked up on the search path.
Result<std::string> ChooseShell(const std::string& shell);

struct Limits {
    size_t max_sessions = 32;
    // A session no browser has been attached to for this long is ended (a page that went
    // away without killing its terminals leaves no shells behind).
    Clock::duration unattached_timeout = std::chrono::minutes(1);
};

// The error of a start beyond Limits::max_sessions.
inline constexpr const char* kTooManyTerminals = "too many terminals";

class Manager {
public:
    explicit Manager(Limits limits = Limits());
    // Kills every shell and waits until each one is reaped.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Starts a shell in `dir` on a fresh pseudo-terminal; returns the session id. The
    // environment is this process's, then TERM=xterm-256color, then `workspace_env`
    // (KEY=VALUE entries), a later entry for a name replacing an earlier one.
    // `size` (when set) is the terminal's size from the first moment, so the shell's first
    // prompt and $COLUMNS already fit the browser's pane.
    Result<std::string> Start(const std::string& dir, const std::string& shell,
                              const std::vector<std::string>& workspace_env = {}, WindowSize size = {});
    // Sets the terminal's size; the shell's foreground programs are told (SIGWINCH).
    // "EOF" for an unknown id.
    Status Resize(const std::string& id, WindowSize size);
    // Bridges the session's terminal and `conn` until either side ends, then closes the
    // WebSocket with 1000 "done". Resize messages change the size; every other message is
    // written to the terminal as it is. An unknown id fails with "EOF" and leaves `conn` untouched.
    Status Attach(const Ctx& ctx, const std::string& id, net::WebSocketConn& conn);
    // Ends the shell and closes its terminal. "EOF" for an unknown id.
    Status Kill(const std::string& id);

    // Whether `id` is registered (tests and diagnostics).
    bool Has(const std::string& id);

private:
    void wait_for_exit(std::shared_ptr<Session> s);
    // Ends the sessions left unattached for too long, until the manager goes.
    void reap_unattached();

    const Limits limits_;
    std::mutex mu_;  // guards sessions_, starting_, stopping_ and each session's attachment count
    std::condition_variable reap_cv_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    size_t starting_ = 0;  // starts under way, counted against the limit
    bool stopping_ = false;
    std::thread reaper_;

    // Waiting tasks still running; the destructor waits for them.
    std::mutex wait_mu_;
    std::condition_variable wait_cv_;
    int waiting_ = 0;
};

}  // namespace kw::terminal
