// The configuration and secrets files as a user (or a bad editor save) may leave them:
// every key, including the durations, decoded over the defaults; whatever loads must save
// and load again.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fsutil.h"
#include "config/config.h"

namespace {

std::string scratch_path() {
    static const std::string path = "/dev/shm/kw-fuzz-config-" + std::to_string(::getpid()) + ".yaml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw;
    const std::string path = scratch_path();
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!write_file_atomic(path, text, FileMode::kPrivate)) return 0;

    if (auto cfg = config::Load(path)) {
        std::string once = config::to_yaml(*cfg);
        if (!write_file_atomic(path, once, FileMode::kPrivate)) return 0;
        auto again = config::Load(path);
        // What the coordinator writes back it must read back.
        if (!again) std::abort();
        if (config::to_yaml(*again) != once) std::abort();
    }
    if (!write_file_atomic(path, text, FileMode::kPrivate)) return 0;
    if (auto secrets = config::LoadSecrets(path)) (void)config::to_yaml(*secrets);
    ::unlink(path.c_str());
    return 0;
}
