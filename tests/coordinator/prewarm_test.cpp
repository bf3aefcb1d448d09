#include "coordinator/prewarm.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "coordinator/coordinator.h"
#include "support/log_capture.h"

namespace kw::coordinator {
namespace {

using Capture = kw::testing::LogCapture;

TEST(Prewarm, ChoosesTheModelAndLogsTheOutcome) {
    registry::Registry reg(std::chrono::seconds(15));
    config::Config cfg;
    std::vector<std::string> asked;
    PromptRunner ok = [&](const Ctx& ctx, const std::string& model, const std::string& prompt) -> Result<std::string> {
        EXPECT_TRUE(ctx.deadline(nullptr));  // bounded
        asked.push_back(model + "|" + prompt);
        return std::string("hi");
    };
    {
        Capture cap;
        prewarmCoordinator(Ctx::background(), cfg, ok, reg);  // ollama, no model, no self node
        EXPECT_NE(cap.text().find("prewarm skipped: no model known for ollama backend"), std::string::npos);
        EXPECT_TRUE(asked.empty());
    }
    registry::Node self;
    self.ID = selfNodeID();
    self.Models = {"llama3:8b", "other"};
    reg.Register(self);
    {
        Capture cap;
        prewarmCoordinator(Ctx::background(), cfg, ok, reg);
        EXPECT_EQ(asked.back(), "llama3:8b|warmup");
        EXPECT_NE(cap.text().find("prewarmed model \"llama3:8b\" in "), std::string::npos);
    }
    cfg.provider.model = "configured";
    PromptRunner fail = [](const Ctx&, const std::string&, const std::string&) -> Result<std::string> {
        return Error("no nodes");
    };
    {
        Capture cap;
        prewarmCoordinator(Ctx::background(), cfg, fail, reg);
        EXPECT_NE(cap.text().find("prewarm (\"configured\") failed: no nodes"), std::string::npos);
    }
    cfg.provider.model = "";
    cfg.provider.backend = "lmstudio";  // other backends pass an empty model on to the pool
    reg.Deregister(selfNodeID());
    {
        Capture cap;
        prewarmCoordinator(Ctx::background(), cfg, ok, reg);
        EXPECT_EQ(asked.back(), "|warmup");
    }
}

}  // namespace
}  // namespace kw::coordinator
