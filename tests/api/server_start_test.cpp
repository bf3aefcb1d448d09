// The "listening" line is what scripts and supervisors wait for before they connect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServerStart, TakesConnectionsWhenItSaysItListens) {
    api::ServerOptions opts;
    opts.listen_addr = "127.0.0.1:0";
    api::Server server(0, opts);
    // Checked from inside the log call itself, so no later bind can hide a gap.
    std::atomic<int> connected_when_said{-1};
    log::set_sink([&](const std::string& line) {
        if (line.find("kilnworth listening on") == std::string::npos) return;
        int fd = server.port() > 0 ? connect_loopback(server.port()) : -1;
        connected_when_said = fd >= 0;
        if (fd >= 0) ::close(fd);
    });
    std::thread serving([&] { (void)server.Start(); });
    for (int i = 0; i < 500 && connected_when_said < 0; ++i) std::this_thread::sleep_for(10ms);
    log::set_sink(nullptr);
    EXPECT_EQ(connected_when_said, 1);
    (void)server.Shutdown(Ctx::background().with_timeout(2s));
    serving.join();
}

}  // namespace
}  // namespace kw::testing
