#include "activity/activity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_stack.h"
#include "support/raw_http.h"

namespace kw::activity {
namespace {

TEST(Bus, RingFiltersAndSwitch) {
    Bus bus(500, true);
    for (int i = 0; i < 501; ++i) bus.Record({.request_id = std::to_string(i), .client_id = i % 2 ? "a" : "", .kind = "k"});
    auto all = bus.Recent(1000, "", "");
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().request_id, "500");  // newest first
    EXPECT_EQ(all.back().request_id, "1");     // the oldest is gone
    EXPECT_GT(all.front().timestamp, 0);
    for (const auto& a : bus.Recent(0, "a", "")) EXPECT_EQ(a.client_id, "a");
    EXPECT_EQ(bus.Recent(0, "a", "").size(), 250u);
    EXPECT_EQ(bus.Recent(0, "", "7").size(), 1u);
    EXPECT_EQ(bus.Recent(3, "", "").size(), 3u);
    bus.SetEnabled(false);
    bus.Record({.request_id = "off"});
    EXPECT_EQ(bus.Recent(1, "", "")[0].request_id, "500");

    // Around the ring more than once, the order still holds at every point.
    Bus small(3, true);
    for (int i = 0; i < 8; ++i) {
        small.Record({.request_id = std::to_string(i)});
        auto got = small.Recent(0, "", "");
        ASSERT_EQ(got.size(), static_cast<size_t>(std::min(i + 1, 3)));
        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].request_id, std::to_string(i - static_cast<int>(k)));
    }
}

TEST(ActivityEndpoints, IngestCutsAndSwitch) {
    kw::testing::ApiStack stack;
    int port = stack.port();
    using kw::testing::http;
    EXPECT_EQ(http(port, "POST", "/api/activity", "", "{}").status, 202);
    std::string long_label(200, 'x');
    EXPECT_EQ(http(port, "POST", "/api/activity", "", "{\"label\":\"" + long_label + "\",\"client_id\":\"c\"}").status, 202);
    EXPECT_EQ(http(port, "POST", "/api/activity", "", "nope").status, 400);
    auto list = nlohmann::json::parse(http(port, "GET", "/api/activity?limit=abc").body)["activity"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["label"].get<std::string>().size(), 120u);
    EXPECT_EQ(list[1]["kind"], "ui_action");
    EXPECT_EQ(list[1]["label"], "");
    EXPECT_EQ(nlohmann::json::parse(http(port, "GET", "/api/activity?client_id=c").body)["activity"].size(), 1u);

    EXPECT_EQ(http(port, "POST", "/api/debug", "", "{\"enabled\":false}").body, "{\"enabled\":false}\n");
    EXPECT_EQ(http(port, "GET", "/api/debug").body, "{\"enabled\":false}\n");
    EXPECT_EQ(http(port, "POST", "/api/activity", "", "{\"label\":\"dropped\"}").status, 202);
    EXPECT_EQ(nlohmann::json::parse(http(port, "GET", "/api/activity").body)["activity"].size(), 2u);
    EXPECT_EQ(http(port, "GET", "/api/activity?client_id=nobody").body, "{\"activity\":[]}\n");
}

}  // namespace
}  // namespace kw::activity
