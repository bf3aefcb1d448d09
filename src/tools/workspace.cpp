// The workspace file tools (read_file, write_file, apply_patch, grep_workspace, list_dir)
// register here, between the built-ins and git; every path they take goes through the
// workspace file system's checks.

#include "tools/builtins.h"

namespace kw::tools {

void RegisterWorkspaceTools(Registry&, workspace::FS*) {}

}  // namespace kw::tools
