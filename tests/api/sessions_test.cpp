// The IDE session endpoints on a real server inside the process.

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_stack.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using nlohmann::json;

json body_of(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

RawResponse send(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    return http(port, method, path, "Content-Type: application/json\r\n", body);
}

TEST(Sessions, LifecycleThroughTheApi) {
    ApiStack stack;
    int port = stack.port();
    stack.dir.write("proj/README.md", "x");
    std::string root = stack.dir.file("proj");
    ASSERT_EQ(send(port, "POST", "/api/workspace/root", json({{"path", root}}).dump()).status, 200);

    auto created = send(port, "POST", "/api/sessions");  // empty body: the open folder, mode ask
    ASSERT_EQ(created.status, 201) << created.body;
    json s = body_of(created);
    std::string id = s["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("sess_[0-9]+")));
    EXPECT_EQ(s["workspace_root"], root);
    EXPECT_EQ(s["mode"], "ask");
    EXPECT_EQ(s["open_tabs"], nullptr);
    ASSERT_EQ(send(port, "POST", "/api/sessions", json({{"id", "other"}, {"workspace_root", "/elsewhere"}}).dump()).status, 201);

    auto saved = send(port, "PUT", "/api/sessions/" + id + "/messages",
                      json({{"messages", {{{"role", "user"}, {"html", "<p>fix the parser &amp; lexer</p>"}},
                                          {{"role", "bot"}, {"html", "<pre>done</pre>"}}}}})
                          .dump());
    EXPECT_EQ(saved.body, "{\"status\":\"ok\"}\n");
    auto renamed = send(port, "PATCH", "/api/sessions/" + id,
                        json({{"title", "Parser"}, {"mode", "agent"}, {"open_tabs", {"a.go", "b.go"}}}).dump());
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(body_of(renamed)["id"], id);

    auto got = body_of(send(port, "GET", "/api/sessions/" + id));
    EXPECT_EQ(got["session"]["title"], "Parser");
    EXPECT_EQ(got["session"]["open_tabs"], json({"a.go", "b.go"}));
    ASSERT_EQ(got["messages"].size(), 2u);
    EXPECT_EQ(got["messages"][1]["role"], "bot");

    auto listed = body_of(send(port, "GET", "/api/sessions?workspace=" + root));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(body_of(send(port, "GET", "/api/sessions")).size(), 2u);

    auto hits = body_of(send(port, "GET", "/api/sessions/search?workspace=" + root + "&q=lexer%22%20body%3Afix"));
    ASSERT_EQ(hits["hits"].size(), 0u);  // "body:fix" is a word that does not occur
    hits = body_of(send(port, "GET", "/api/sessions/search?workspace=" + root + "&q=%22lexer%20parser*%00"));
    ASSERT_EQ(hits["hits"].size(), 1u);
    EXPECT_EQ(hits["hits"][0], json({{"session_id", id}, {"session_title", "Parser"}, {"role", "user"},
                                     {"snippet", "fix the **parser** & **lexer**"}}));
    EXPECT_EQ(body_of(send(port, "GET", "/api/sessions/search?workspace=/elsewhere&q=parser"))["hits"], json::array());

    auto missing_patch = send(port, "PATCH", "/api/sessions/nope", "{}");
    EXPECT_EQ(missing_patch.status, 500);
    EXPECT_EQ(missing_patch.body, "sql: no rows in result set\n");
    EXPECT_EQ(send(port, "PATCH", "/api/sessions/" + id, "{\"title\": 3}").status, 400);

    EXPECT_EQ(send(port, "DELETE", "/api/sessions/" + id).status, 204);
    auto gone = send(port, "GET", "/api/sessions/" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "sql: no rows in result set\n");
    EXPECT_EQ(body_of(send(port, "GET", "/api/sessions/search?workspace=" + root + "&q=parser"))["hits"], json::array());
}

}  // namespace
}  // namespace kw::testing
