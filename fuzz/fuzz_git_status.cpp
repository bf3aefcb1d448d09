// `git status --porcelain=v2 --branch` output: file names are the user's, and a git of
// another version may print lines we have not seen.
#include <cstdint>
#include <string_view>

#include "base/json_out.h"
#include "gitutil/repo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw;
    auto st = gitutil::ParseStatus(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)json::encode_compact(st.to_json());
    return 0;
}
