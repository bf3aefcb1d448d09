// The coordinator keeping its own model server registered, against the fake model server
// started and stopped as a separate program.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "support/child_process.h"
#include "support/coordinator_process.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;

std::string host_name() {
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

class FakeProcess {
public:
    explicit FakeProcess(int port) {
        proc_ = std::make_unique<ChildProcess>(KW_FAKE_SERVER, std::vector<std::string>{"-port", std::to_string(port)});
        for (int i = 0; i < 300 && proc_->out().find("listening") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    }
    void stop() {
        proc_->signal(SIGTERM);
        proc_->wait(5s);
    }

private:
    std::unique_ptr<ChildProcess> proc_;
};

struct Counts {
    int total = -1, healthy = -1;
};

Counts health(int port) {
    auto r = http(port, "GET", "/health");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return {};
    return {j["nodes_total"].get<int>(), j["nodes_healthy"].get<int>()};
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

class Coordinator : public CoordinatorProcess {
public:
    explicit Coordinator(const std::string& provider_yaml)
        : CoordinatorProcess("prewarm_model: false\nheartbeat: 200ms\noffline_after: 600ms\nprovider:\n" + provider_yaml) {
        EXPECT_TRUE(ready()) << log();
    }
};

TEST(LocalNode, FollowsTheModelServerUpAndDown) {
    int fake_port = free_port();
    auto fake = std::make_unique<FakeProcess>(fake_port);
    Coordinator c("  ollama_url: http://127.0.0.1:" + std::to_string(fake_port) + "\n");
    std::string self = "\"" + host_name() + "-local\"";
    EXPECT_NE(c.log().find("self-registered local node " + self + " (backend=ollama, addr=127.0.0.1:" +
                           std::to_string(fake_port) + ", models=[llama3:8b])"),
              std::string::npos)
        << c.log();
    EXPECT_EQ(health(c.port()).healthy, 1);

    fake->stop();
    EXPECT_TRUE(eventually([&] { return health(c.port()).healthy == 0; }));
    EXPECT_EQ(health(c.port()).total, 1);  // offline, not removed
    const std::string down = "local backend unreachable — node " + self + " going offline";
    EXPECT_TRUE(eventually([&] { return c.log().find(down) != std::string::npos; }));

    fake = std::make_unique<FakeProcess>(fake_port);
    EXPECT_TRUE(eventually([&] { return health(c.port()).healthy == 1; }));
    const std::string up = "local backend reachable — node " + self + " healthy";
    EXPECT_TRUE(eventually([&] { return c.log().find(up) != std::string::npos; }));
    std::this_thread::sleep_for(600ms);  // a few more rounds: each change is logged once
    EXPECT_EQ(occurrences(c.log(), down), 1u);
    EXPECT_EQ(occurrences(c.log(), up), 1u);
}

TEST(LocalNode, RegistersWhenTheServerAppearsLater) {
    int fake_port = free_port();
    Coordinator c("  backend: foo\n  ollama_url: http://127.0.0.1:" + std::to_string(fake_port) + "\n");
    EXPECT_EQ(health(c.port()).total, 0);
    FakeProcess fake(fake_port);
    EXPECT_TRUE(eventually([&] { return health(c.port()).healthy == 1; }));
    EXPECT_NE(c.log().find("(backend=ollama, addr=127.0.0.1:" + std::to_string(fake_port)), std::string::npos);
    EXPECT_TRUE(eventually([&] { return c.log().find("local backend reachable") != std::string::npos; }));
    fake.stop();
}

TEST(LocalNode, RemoteBackendRegistersNothing) {
    int fake_port = free_port();
    FakeProcess fake(fake_port);
    Coordinator c("  backend: remote\n  ollama_url: http://127.0.0.1:" + std::to_string(fake_port) + "\n");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(health(c.port()).total, 0);
    EXPECT_EQ(c.log().find("self-registered"), std::string::npos);
    fake.stop();
}

}  // namespace
}  // namespace kw::testing
