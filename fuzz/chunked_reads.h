#pragma once
// Feeds a fuzz input to a stream reader the way a pipe hands bytes over: the first byte sets
// how many bytes each read returns, so messages and headers split across reads are covered
// too. Each message the reader yields goes to `decode`.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.h"

template <typename Reader, typename Decode>
void read_in_chunks(const uint8_t* data, size_t size, Decode decode) {
    if (size < 1) return;
    const size_t chunk = std::max<size_t>(1, data[0] & 0x3F);
    size_t pos = 1;
    Reader reader(
        [&](char* buf, size_t n) -> kw::Result<size_t> {
            size_t k = std::min({n, chunk, size - pos});
            std::memcpy(buf, data + pos, k);
            pos += k;
            return k;
        },
        size_t{1} << 20);
    std::string body;
    for (int i = 0; i < 1000; ++i) {
        if (!reader.next(body)) break;
        decode(body);
    }
}
