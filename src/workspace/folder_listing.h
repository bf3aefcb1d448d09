#pragma once
// The folder picker's view of the machine: the names of the sub-folders of one folder, and
// nothing else (no files, no contents, no sizes). Only folders beneath a given set of roots
// (the home folder and the folders opened before) can be listed, and links are followed
// only while they stay beneath the root they are reached from: a link to /etc inside the
// home folder is neither listed nor entered.

#include <string>
#include <vector>

#include "base/error.h"

namespace kw::workspace {

struct FolderListing {
    std::string path;                  // the listed folder: absolute, cleaned, as asked for
    std::string parent;                // the folder above it; empty at a root
    std::vector<std::string> folders;  // sub-folder names in byte order
    bool truncated = false;            // more than the limit: the first `limit` names only
};

struct FolderListingOptions {
    bool hidden = false;  // include names starting with '.'
    size_t limit = 2000;
};

// How a listing failed, for the HTTP status: not a folder that exists (404), outside
// every root or reached through a link that leaves it (403), or a path that is not
// absolute (400).
enum class FolderListingFault { kNone, kNotFound, kOutside, kBadPath, kOther };

// Lists `path`, which must be absolute and lie beneath (or be) one of `roots`.
Result<FolderListing> ListFolders(const std::vector<std::string>& roots, const std::string& path,
                                  const FolderListingOptions& opts, FolderListingFault* fault = nullptr);

}  // namespace kw::workspace
