#pragma once
// File and descriptor helpers with Go-style error texts ("open x: no such file or directory").

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace kw {

// The system's text for an errno value, worded as Go prints it ("no such file or directory").
std::string errno_text(int err);

// "op path: text", as Go's *PathError prints.
Error path_error(std::string_view op, std::string_view path, int err);

// Writes all of `data`, retrying short writes and interruptions; 0 or the errno of the
// failure. send_all is the same for sockets, where a peer that went away never raises
// SIGPIPE.
int write_all(int fd, std::string_view data);
int send_all(int fd, std::string_view data);

// Go's path.Clean for '/'-separated paths: no empty, "." or resolvable ".." elements.
std::string clean_path(std::string_view p);

// `p` made absolute against the working folder, cleaned.
std::string absolute_path(std::string_view p);

// Whole file contents. `not_found` (when given) says whether it failed for a missing file.
Result<std::string> read_file(const std::string& path, bool* not_found = nullptr);

// The folder and every missing parent (`mode` before the umask); an existing folder is fine.
Status mkdir_all(const std::string& path, mode_t mode = 0755);

// How a replaced file gets its permissions.
enum class FileMode {
    kKeepOrUmask,   // an existing file keeps its mode; a new one gets 0644 less the umask
    kKeepOrPrivate, // an existing file keeps its mode; a new one gets 0600 (it may hold secrets)
    kPrivate,       // always 0600, set before the first byte is written
};

// Whether a replaced file is flushed to disk before it takes the old one's place.
enum class Flush {
    kSynced,  // survives a power loss; costs a disk flush (milliseconds) per file
    kRenameOnly,  // survives a crash of the process; for files saved in bursts (workspace edits)
};

// Replaces the file through a temporary file in the same folder, renamed over it, so
// readers and crashes see the old content or the new, never a mix. A symbolic link is
// followed: its target is replaced and the link stays a link.
Status write_file_atomic(const std::string& path, std::string_view content, FileMode mode = FileMode::kKeepOrUmask,
                         Flush flush = Flush::kSynced);

// The same for the entry `name` of the open folder `dir` (opened for reading, so that it can
// be flushed): the temporary file is made in that folder through the descriptor, and the last
// element is not followed if it is a link. `shown` is the target's path for error texts.
Status write_file_atomic_at(int dir, const std::string& name, std::string_view content, FileMode mode, Flush flush,
                            const std::string& shown);

// Deletes the temporary files write_file_atomic leaves beside `path` when the process dies
// between writing one and renaming it (they may hold a copy of a secrets file). For start-up,
// before anything writes `path`; failures are ignored.
void remove_stale_temp_files(const std::string& path);

}  // namespace kw
