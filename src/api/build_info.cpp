#include "api/build_info.h"

namespace kw::api {

// Written by the build (cmake/build_info_write.cmake).
extern const char* const kVcsRevision;
extern const char* const kVcsTime;
extern const bool kVcsModified;

const BuildInfo& build_info() {
    static const BuildInfo info = [] {
        BuildInfo b;
#if defined(__clang__)
        b.toolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
        b.toolchain = "g++ " __VERSION__;
#else
        b.toolchain = "unknown";
#endif
        b.vcs_revision = kVcsRevision;
        b.vcs_time = kVcsTime;
        b.vcs_modified = kVcsModified;
        return b;
    }();
    return info;
}

}  // namespace kw::api
