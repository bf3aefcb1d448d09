#include "base/ids.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace kw {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* data, size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0xF];
    }
    return out;
}

// Identifiers double as unguessable handles, so a broken random source must stop the
// process rather than hand out predictable ones.
[[noreturn]] void fatal(const char* what) {
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::fprintf(stderr, "%s%s\n", stamp, what);
    std::fflush(stderr);
    std::exit(1);
}

// Bytes of the kernel's random source, fetched a block at a time per thread: ids are
// drawn on every request, and one getrandom per block is far cheaper than the library's
// per-call checks. Taken bytes are wiped, so none is ever handed out twice.
thread_local unsigned char block[256];
thread_local size_t used = sizeof block;

// A forked child starts with a copy of the forking thread's block and would draw the same
// ids as its parent; only that thread exists in the child, so emptying its block suffices.
[[maybe_unused]] const bool forget_block_on_fork = [] {
    ::pthread_atfork(nullptr, nullptr, [] { used = sizeof block; });
    return true;
}();

}  // namespace

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    for (size_t filled = 0; filled < bytes;) {
        if (used == sizeof block) {
            for (size_t got = 0; got < sizeof block;) {
                ssize_t n = ::getrandom(block + got, sizeof block - got, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) fatal("crypto/rand: failed to read random data");
                got += static_cast<size_t>(n);
            }
            used = 0;
        }
        size_t take = std::min(bytes - filled, sizeof block - used);
        std::memcpy(buf.data() + filled, block + used, take);
        std::memset(block + used, 0, take);
        used += take;
        filled += take;
    }
    return to_hex(buf.data(), buf.size());
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Fetched once: looking the algorithm up on every call costs more than hashing a prompt.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (EVP_Digest(data.data(), data.size(), md, &len, sha256 ? sha256 : EVP_sha256(), nullptr) != 1) {
        fatal("sha256: digest failed");
    }
    return to_hex(md, len);
}

}  // namespace kw
