#pragma once
// The real program started in coordinator mode on a free port, in a folder of its own.

#include <map>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace kw::testing {

class CoordinatorProcess {
public:
    // `config_yaml` is the whole configuration file; `dir` (optional) is the working folder.
    explicit CoordinatorProcess(const std::string& config_yaml, std::map<std::string, std::string> env = {},
                                const TempDir* dir = nullptr);

    int port() const { return port_; }
    // True once the server answers /health.
    bool ready() const { return ready_; }
    ChildProcess& proc() { return *proc_; }
    std::string log() const { return proc_->err(); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir own_dir_;
    const TempDir& dir_;
    int port_;
    std::unique_ptr<ChildProcess> proc_;
    bool ready_ = false;
};

// A configuration that starts quickly and quietly: no warm-up, the local model server
// pointed at a port where nothing listens.
inline const char* kQuietConfig = "prewarm_model: false\nprovider:\n  ollama_url: http://127.0.0.1:1\n";

}  // namespace kw::testing
