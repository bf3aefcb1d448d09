#include "dispatch/detect.h"

#include <gtest/gtest.h>

#include "support/fake_model_server.h"

namespace kw::dispatch {
namespace {

TEST(DetectModels, BothDialectsAndTheirErrors) {
    kw::testing::FakeScript script;
    script.models = {"qwen2.5-coder:7b", "llama3:8b"};
    kw::testing::FakeModelServer server(script);
    auto ollama = DetectModels(Ctx::background(), server.url() + "/");
    ASSERT_TRUE(ollama.ok()) << ollama.error().message();
    EXPECT_EQ(*ollama, script.models);
    auto openai = DetectOpenAIModels(Ctx::background(), server.v1_url());
    ASSERT_TRUE(openai.ok());
    EXPECT_EQ(*openai, script.models);
    EXPECT_TRUE(DetectOpenAIModels(Ctx::background(), server.v1_url() + "/models").ok());  // path not added twice

    script.path_status = {{"/api/tags", 404}, {"/v1/models", 401}};
    server.set_script(script);
    EXPECT_EQ(DetectModels(Ctx::background(), server.url()).error().message(), "ollama tags: status 404");
    EXPECT_EQ(DetectOpenAIModels(Ctx::background(), server.v1_url()).error().message(), "v1/models: status 401");
}

}  // namespace
}  // namespace kw::dispatch
