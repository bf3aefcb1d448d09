#pragma once
// Identifiers from the cryptographic random source and content hashes.

#include <string>
#include <string_view>

namespace kw {

// `bytes` random bytes as lower-case hexadecimal (8 bytes give the 16-digit task ids).
std::string random_hex(size_t bytes);
// SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace kw
