#pragma once
// Go's tools in tests and a small Go module to point them at.
//
// Every go and gopls process a test starts works offline (no module proxy, no checksum
// database, no toolchain download) with its build cache in the build tree, so the tests
// never reach the network, never touch the user's caches, and a second run starts warm.

#include <map>
#include <string>

#include "support/child_process.h"

namespace kw::testing {

// The variables above, for a child's environment.
std::map<std::string, std::string> go_test_env();
// Puts them into this process's environment (and so into every child's). Meant for static
// initialisation, before any thread exists.
bool use_go_test_env();

// A module `example.com/greet` in `dir`/`sub`:
//   go.mod
//   greet.go   type Greeter { Name string }, func (g *Greeter) Hello(who string) string,
//              and on line 14 (0-based) `	s := "😀"; x := g.Hello(s)`: the call's `Hello`
//              starts at UTF-16 character 19 (byte 21), after the emoji's two units
//   use.go     func Use2() string { return Use() + "!" }
// Returns the module's folder.
std::string write_go_module(const TempDir& dir, const std::string& sub);

}  // namespace kw::testing
