// The secrets file under a coordinator that is killed while it writes it: whatever moment
// the kill lands, the file reads back whole, owner-only, with every add that was answered.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/coordinator_process.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;

TEST(ProviderSecrets, KillDuringAddsLeavesAWholeFile) {
    TempDir dir;
    const std::string config = std::string(kQuietConfig) + "secrets_file: secrets.yaml\n";
    std::set<std::string> acknowledged;
    std::mt19937 rng(42);
    for (int round = 0; round < 4; ++round) {
        CoordinatorProcess c(config, {}, &dir);
        ASSERT_TRUE(c.ready()) << c.log();
        std::atomic<bool> stop{false};
        std::mutex mu;
        std::thread writer([&] {
            for (int i = 0; !stop; ++i) {
                std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
                nlohmann::json body = {{"name", name},
                                       {"provider", "svc"},
                                       {"base_url", "http://127.0.0.1:1/v1"},
                                       {"model", "m"},
                                       {"api_key", "sk-" + std::string(200, 'k')}};
                auto r = http(c.port(), "POST", "/api/providers", "Content-Type: application/json\r\n", body.dump());
                if (r.status == 201) {
                    std::lock_guard lock(mu);
                    acknowledged.insert(name);
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 250));
        c.proc().signal(SIGKILL);
        c.proc().wait(5s);
        stop = true;
        writer.join();

        struct stat st{};
        ASSERT_EQ(::stat(dir.file("secrets.yaml").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600);
        auto secrets = config::LoadSecrets(dir.file("secrets.yaml"));
        ASSERT_TRUE(secrets.ok()) << secrets.error().message();
        std::set<std::string> names;
        for (const auto& r : secrets->remotes) names.insert(r.name);
        std::lock_guard lock(mu);
        for (const auto& name : acknowledged) EXPECT_TRUE(names.count(name)) << name << " was answered but lost";
    }
    EXPECT_GT(acknowledged.size(), 4u);
}

}  // namespace
}  // namespace kw::testing
