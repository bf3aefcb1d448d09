#include "support/coordinator_process.h"

#include <thread>

#include "support/raw_http.h"

namespace kw::testing {

using namespace std::chrono_literals;

CoordinatorProcess::CoordinatorProcess(const std::string& config_yaml, std::map<std::string, std::string> env,
                                       const TempDir* dir)
    : dir_(dir ? *dir : own_dir_), port_(free_port()) {
    dir_.write("config.yaml", config_yaml);
    proc_ = std::make_unique<ChildProcess>(
        KW_BINARY, std::vector<std::string>{"-config", "config.yaml", "-port", std::to_string(port_)}, dir_.path(), env);
    ready_ = proc_->wait_for_err("kilnworth listening on", 10s);
    // The line is logged just before the socket opens; wait until it answers.
    for (int i = 0; ready_ && i < 500 && http(port_, "GET", "/health").status == 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace kw::testing
