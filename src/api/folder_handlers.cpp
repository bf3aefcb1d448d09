// The folder picker of the web client: folder names beneath the home folder and the
// folders opened before, so a browser can choose a folder to open without a native dialog.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "api/server.h"
#include "base/strings.h"
#include "net/middleware.h"
#include "workspace/folder_listing.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return "";
}

}  // namespace

void Handlers::BrowseFolders(net::Request& r, net::ResponseWriter& w) {
    const std::string home = home_folder();
    std::vector<std::string> roots;
    if (!home.empty()) roots.push_back(home);
    for (auto& p : recentList()) roots.push_back(std::move(p));
    if (std::string open = workspace::Root(wsFS); !open.empty()) roots.push_back(open);

    // An empty path is the home folder; "~" and "~/x" are spelt from it.
    std::string path = trim_space(r.query("path"));
    if (path.empty() || path == "~") path = home;
    else if (path.starts_with("~/")) path = home + path.substr(1);
    const std::string hidden = r.query("hidden");
    workspace::FolderListingOptions opts;
    opts.hidden = hidden == "true" || hidden == "1";

    workspace::FolderListingFault fault;
    auto listing = workspace::ListFolders(roots, path, opts, &fault);
    if (!listing) {
        int status = fault == workspace::FolderListingFault::kNotFound  ? 404
                     : fault == workspace::FolderListingFault::kOutside ? 403
                     : fault == workspace::FolderListingFault::kBadPath ? 400
                                                                         : 500;
        return net::reply_error(w, listing.error().message(), status);
    }
    json::Value out = json::Value::object();
    out["path"] = listing->path;
    if (!listing->parent.empty()) out["parent"] = listing->parent;
    out["home"] = home;
    out["folders"] = listing->folders;
    out["truncated"] = listing->truncated;
    writeJSON(w, 200, out);
}

}  // namespace kw::api
