// Applying edits, positions in UTF-16, URIs and the reading of the server's answers.

#include <gtest/gtest.h>

#include "lsp/edits.h"
#include "lsp/results.h"
#include "lsp/uri.h"

namespace kw::lsp {
namespace {

using nlohmann::json;

TEST(LspEdits, ApplyTextEdits) {
    // On the second line the tab is character 0, the opening quote 6, the emoji 7 and 8, the
    // closing quote 9 and the semicolon 10. The columns in the cases below count from this layout,
    // so a change to this text moves them.
    const std::string text = "a := 1\n\ts := \"😀\"; x := g.Hello(s)\nend";
    TextEdit first{0, 0, 0, 1, "alpha"};
    TextEdit second{0, 5, 0, 6, "2"};
    // Both edits give positions in the original text, so the order in which they are passed must
    // not matter. Replacing "a" with "alpha" moves the "1" from column 5 to 9, yet the second edit
    // still names column 5 and has to hit the "1".
    EXPECT_EQ(ApplyTextEdits(text, {first, second}), ApplyTextEdits(text, {second, first}));
    EXPECT_EQ(ApplyTextEdits(text, {first, second}).substr(0, 10), "alpha := 2");

    struct Case {
        const char* name;
        std::vector<TextEdit> edits;
        std::string want;
    };
    // Reversed, overlapping and out-of-range positions are settled by clamping, not refused. In
    // the overlap case "A" takes columns 0 to 4 of "a := 1", so "B", which asks for 2 to 6, keeps
    // only 4 to 6 and the line becomes "AB". The reversed range 5 to 2 deletes nothing and inserts
    // at its start, column 5.
    const Case cases[] = {
        // The emoji before the call is two UTF-16 units: Hello starts at character 19.
        {"after a character beyond the BMP", {{1, 19, 1, 24, "Greet"}}, "a := 1\n\ts := \"😀\"; x := g.Greet(s)\nend"},
        {"what gofmt does to that line", {{1, 10, 1, 12, "\n\t"}}, "a := 1\n\ts := \"😀\"\n\tx := g.Hello(s)\nend"},
        {"inserts at one place keep their order", {{2, 0, 2, 0, "x"}, {2, 0, 2, 0, "y"}}, "a := 1\n\ts := \"😀\"; x := g.Hello(s)\nxyend"},
        {"a character past the line's end stops before its line feed", {{0, 99, 0, 99, ";"}}, "a := 1;\n\ts := \"😀\"; x := g.Hello(s)\nend"},
        {"a line past the last one is the end of the text", {{7, 0, 9, 0, "!"}}, text + "!"},
        {"a range that ends before it starts inserts", {{0, 5, 0, 2, "+"}}, "a := +1\n\ts := \"😀\"; x := g.Hello(s)\nend"},
        {"overlapping edits never write into applied text", {{0, 0, 0, 4, "A"}, {0, 2, 0, 6, "B"}}, "AB\n\ts := \"😀\"; x := g.Hello(s)\nend"},
    };
    for (const auto& c : cases) EXPECT_EQ(ApplyTextEdits(text, c.edits), c.want) << c.name;

    // A position in the middle of the emoji's pair belongs to the emoji.
    std::string line = "\"😀\"x";
    // In bytes the quote is 0, the emoji 1 to 4, the closing quote 5 and x 6; in UTF-16 they start
    // at 0, 1, 3 and 4. Character 2 falls between the two surrogates and moves forward to byte 5,
    // so an edit there can't split the UTF-8 sequence.
    EXPECT_EQ(positionToByteOffset(line, 0, 2), 5u);
    EXPECT_EQ(positionToByteOffset(line, 0, 3), 5u);
    EXPECT_EQ(positionToByteOffset(line, 0, 4), 6u);
    // An invalid byte counts as one unit, like the replacement character it stands for.
    EXPECT_EQ(positionToByteOffset("\xFFx", 0, 1), 1u);
}

TEST(LspUris, BothWays) {
    const std::string root = "/work/my proj";
    // Space, "#" and "%" have to be escaped: a bare "#" would start a fragment and a bare "%" an
    // escape. The slashes stay as path separators.
    EXPECT_EQ(relToURI(root, "src/a b#1%.go"), "file:///work/my%20proj/src/a%20b%231%25.go");
    EXPECT_EQ(relToURI(root + "/", "main.go"), "file:///work/my%20proj/main.go");

    struct Case {
        std::string uri;
        // nullopt means that the URI names no file below the root.
        std::optional<std::string> want;
    };
    // The path is unescaped and its dot segments are resolved before it is compared with the root,
    // so "./x/../main.go" is inside and "../other/a.go" is not. The comparison goes by whole
    // segments: "my project" merely begins like "my proj", while "..foo" is an ordinary directory
    // name. The root itself, a foreign host, another scheme and a broken escape all give nullopt.
    const Case cases[] = {
        {"file:///work/my%20proj/src/a%20b%231%25.go", "src/a b#1%.go"},
        {"file:///work/my proj/main.go", "main.go"},
        {"file://localhost/work/my%20proj/main.go", "main.go"},
        {"FILE:///work/my%20proj/./x/../main.go", "main.go"},
        {"file:///work/my%20proj/..foo/a.go", "..foo/a.go"},
        {"file:///work/my%20proj/../other/a.go", std::nullopt},
        {"file:///work/my%20project/a.go", std::nullopt},
        {"file:///usr/lib/go-1.19/src/fmt/print.go", std::nullopt},
        {"file:///work/my%20proj", std::nullopt},
        {"file://otherhost/work/my%20proj/a.go", std::nullopt},
        {"untitled:Untitled-1", std::nullopt},
        {"file:///work/my%20proj/bad%zz.go", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(uriToRel(root, c.uri), c.want) << c.uri;
}

// The decoders get the URI mapping as a function and so need not know the root. Here it is "/m",
// and whatever maps to nullopt counts as outside the workspace.
const UriMap kMap = [](const std::string& uri) { return uriToRel("/m", uri); };

TEST(LspResults, LocationsEditsAndActions) {
    json inside = {{"uri", "file:///m/b.go"}, {"range", {{"start", {{"line", 3}, {"character", 7}}}}}};
    json outside = {{"uri", "file:///usr/lib/go/src/fmt/print.go"}, {"range", {{"start", {{"line", 1}}}}}};
    // The path sorts before b.go although the line number is higher, which lets the order of the
    // references below show that the path is compared first.
    json earlier = {{"uri", "file:///m/a.go"}, {"range", {{"start", {{"line", 9}, {"character", 0}}}}}};

    auto loc = first_location(json::array({inside, outside}), kMap);
    ASSERT_TRUE(loc);
    // The keys come in the order path, line, character. A plain nlohmann::json object would sort
    // them by name, so to_json has to keep insertion order.
    EXPECT_EQ(loc->to_json().dump(), R"({"path":"b.go","line":3,"character":7})");
    // The first entry alone decides. The usable second one is not taken in its place, since it
    // would be a different target from the one the server put first.
    EXPECT_FALSE(first_location(json::array({outside, inside}), kMap));  // a target in the module cache
    EXPECT_FALSE(first_location(inside, kMap));                          // not a list
    EXPECT_FALSE(first_location(nullptr, kMap));

    // Unlike first_location, this drops the outside entry and keeps the rest, then sorts: b.go is
    // passed in first and comes out second.
    auto refs = workspace_locations(json::array({inside, outside, earlier}), kMap);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].path, "a.go");
    EXPECT_EQ(refs[1].path, "b.go");

    json edit = {{"range", {{"start", {{"line", 1}, {"character", 2}}}, {"end", {{"line", 1}, {"character", 5}}}}},
                 {"newText", "Greet"}};
    // Only the last action survives. The first has a command but no edit to apply, and the second
    // edits a file that kMap places outside the root.
    json actions = json::array({
        {{"title", "command only"}, {"command", "gopls.tidy"}},
        {{"title", "elsewhere"},
         {"edit", {{"documentChanges", json::array({{{"textDocument", {{"uri", "file:///x/y.go"}}}, {"edits", {edit}}}})}}}},
        {{"title", "Change ':=' to '='"},
         {"edit", {{"documentChanges", json::array({{{"textDocument", {{"uri", "file:///m/a.go"}}}, {"edits", {edit}}}})}}}},
    });
    auto decoded = code_actions(actions, kMap);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ(decoded->at(0).to_json().dump(),
              R"({"title":"Change ':=' to '='","edits":[{"path":"a.go","edits":[{"start_line":1,"start_character":2,"end_line":1,"end_character":5,"new_text":"Greet"}]}]})");
    // A null answer means that there are no actions and is a success with an empty list; an object
    // in place of the list is an error.
    EXPECT_TRUE(code_actions(nullptr, kMap)->empty());
    auto wrong = code_actions(json::object(), kMap);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "decode codeAction response: json: cannot unmarshal object into Go value of type []lsp.codeAction");

    EXPECT_EQ(*hover_text(nullptr), "");
    EXPECT_EQ(*hover_text({{"contents", {{"kind", "markdown"}, {"value", "```go\nfunc Use() string\n```"}}}}),
              "```go\nfunc Use() string\n```");
    // Contents must be an object with a value. A bare string is refused, whereas a null answer
    // above gives empty text.
    EXPECT_FALSE(hover_text({{"contents", "plain"}}));
}

TEST(LspResults, SymbolsAndDiagnostics) {
    // gopls's answer for a struct with a field, a method and a function.
    json tree = json::parse(R"([
      {"name":"Use","kind":12,"range":{"start":{"line":12,"character":0},"end":{"line":16,"character":1}},
       "selectionRange":{"start":{"line":12,"character":5}}},
      {"name":"Greeter","kind":23,"range":{"start":{"line":3,"character":5},"end":{"line":5,"character":1}},
       "selectionRange":{"start":{"line":3,"character":5}},
       "children":[{"name":"Name","kind":8,"range":{"start":{"line":4,"character":1},"end":{"line":4,"character":12}},
                    "selectionRange":{"start":{"line":4,"character":1}}}]},
      {"name":"(*Greeter).Hello","kind":6,"range":{"start":{"line":8,"character":0},"end":{"line":10,"character":1}},
       "selectionRange":{"start":{"line":8,"character":18}}}])");
    auto symbols = flatten_symbols(tree);
    ASSERT_EQ(symbols.size(), 4u);
    EXPECT_EQ(symbols[0].name, "Greeter");
    EXPECT_EQ(symbols[0].to_json().dump(),
              R"({"name":"Greeter","kind":23,"line":3,"character":5,"end_line":5,"end_character":1,"selection_line":3,"selection_character":5})");
    EXPECT_EQ(symbols[1].name, "Name");
    EXPECT_EQ(symbols[1].container_name, "Greeter");
    EXPECT_EQ(symbols[2].name, "Hello");
    EXPECT_EQ(symbols[2].container_name, "Greeter");
    // The selection points at the method's name, not at the start of its declaration, which is
    // character 0.
    EXPECT_EQ(symbols[2].selection_character, 18);
    EXPECT_EQ(symbols[3].name, "Use");
    EXPECT_EQ(splitReceiver("(Greeter).Hello"), std::make_pair(std::string("Hello"), std::string("Greeter")));
    // Without a closing parenthesis there is no receiver to split off, so the name stays whole and
    // the container empty.
    EXPECT_EQ(splitReceiver("(broken"), std::make_pair(std::string("(broken"), std::string()));

    auto diags = diagnostics_from(json::parse(R"([
      {"range":{"start":{"line":14,"character":3},"end":{"line":14,"character":3}},"severity":2,
       "source":"nonewvars","message":"no new variables on left side of :="},
      {"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":4}},"message":"no severity"}])"));
    ASSERT_EQ(diags.size(), 2u);
    // A diagnostic that gives no severity is read as 1, an error in the protocol's numbering.
    EXPECT_EQ(diags[1].severity, 1);
    // What goes back for a quick fix names the checker, which gopls needs to find its fix.
    EXPECT_EQ(diagnostic_to_lsp(diags[0]).dump(),
              R"({"message":"no new variables on left side of :=","range":{"end":{"character":3,"line":14},"start":{"character":3,"line":14}},"severity":2,"source":"nonewvars"})");
}

}  // namespace
}  // namespace kw::lsp
