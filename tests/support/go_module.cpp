#include "support/go_module.h"

#include <cstdlib>

namespace kw::testing {

std::map<std::string, std::string> go_test_env() {
    std::string dir = KW_GO_TEST_DIR;
    return {
        {"GOPROXY", "off"},          {"GOSUMDB", "off"},     {"GONOSUMDB", "*"},
        {"GOFLAGS", "-mod=mod"},     {"GOTOOLCHAIN", "local"}, {"GOTELEMETRY", "off"},
        {"GOWORK", "off"},           {"GO111MODULE", "on"},  {"GOENV", "off"},
        {"GOCACHE", dir + "/cache"}, {"GOPATH", dir + "/gopath"},
    };
}

bool use_go_test_env() {
    for (const auto& [k, v] : go_test_env()) ::setenv(k.c_str(), v.c_str(), 1);
    return true;
}

std::string write_go_module(const TempDir& dir, const std::string& sub) {
    dir.write(sub + "/go.mod", "module example.com/greet\n\ngo 1.19\n");
    dir.write(sub + "/greet.go",
              "package greet\n"
              "\n"
              "// Greeter says hello.\n"
              "type Greeter struct {\n"
              "\tName string\n"
              "}\n"
              "\n"
              "// Hello greets someone.\n"
              "func (g *Greeter) Hello(who string) string {\n"
              "\treturn g.Name + \" says hello to \" + who\n"
              "}\n"
              "\n"
              "func Use() string {\n"
              "\tg := &Greeter{Name: \"a\"}\n"
              "\ts := \"😀\"; x := g.Hello(s)\n"
              "\treturn x\n"
              "}\n");
    dir.write(sub + "/use.go", "package greet\n\nfunc Use2() string { return Use() + \"!\" }\n");
    return dir.file(sub);
}

}  // namespace kw::testing
