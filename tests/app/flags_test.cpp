#include "app/flags.h"

#include <gtest/gtest.h>

namespace kw::app {
namespace {

TEST(Flags, GoFlagSyntax) {
    Flags f;
    auto r = parse_flags({"-config", "a.yaml", "--mode=worker", "-port", "9000", "--advertise", "h:1", "-version"}, &f);
    EXPECT_EQ(r.outcome, FlagParse::kOk);
    EXPECT_EQ(f.config, "a.yaml");
    EXPECT_EQ(f.mode, "worker");
    EXPECT_EQ(f.port, 9000);
    EXPECT_EQ(f.advertise, "h:1");
    EXPECT_TRUE(f.version);

    // Parsing stops at the first non-flag, which is the folder to open.
    Flags g;
    EXPECT_EQ(parse_flags({"-port=0", "~/src/app"}, &g).outcome, FlagParse::kOk);
    EXPECT_EQ(g.port, 0);
    EXPECT_EQ(g.workspace, "~/src/app");
    Flags h;
    EXPECT_EQ(parse_flags({"-workspace", "/srv/code", "-mode=coordinator"}, &h).outcome, FlagParse::kOk);
    EXPECT_EQ(h.workspace, "/srv/code");
    Flags dash;
    EXPECT_EQ(parse_flags({"--", "-odd-name"}, &dash).outcome, FlagParse::kOk);
    EXPECT_EQ(dash.workspace, "-odd-name");
}

TEST(Flags, Errors) {
    struct Case {
        std::vector<std::string> args;
        FlagParse::Outcome outcome;
        const char* message;
    } cases[] = {
        {{"-h"}, FlagParse::kHelp, ""},
        {{"--help"}, FlagParse::kHelp, ""},
        {{"-nope"}, FlagParse::kError, "flag provided but not defined: -nope"},
        {{"-port", "x"}, FlagParse::kError, "invalid value \"x\" for flag -port: parse error"},
        {{"-config"}, FlagParse::kError, "flag needs an argument: -config"},
        {{"-version=maybe"}, FlagParse::kError, "invalid boolean value \"maybe\" for -version: parse error"},
        {{"---x"}, FlagParse::kError, "bad flag syntax: ---x"},
        {{"-port=0", "rest", "-mode", "mcp"}, FlagParse::kError, "too many arguments: give one folder to open"},
        {{"-workspace", "a", "b"}, FlagParse::kError, "give the folder to open once: with -workspace or as the argument"},
    };
    for (const auto& c : cases) {
        Flags f;
        auto r = parse_flags(c.args, &f);
        EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
        EXPECT_EQ(r.message, c.message) << c.args[0];
    }
}

}  // namespace
}  // namespace kw::app
