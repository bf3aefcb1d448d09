#pragma once
// Anything that turns a text into a vector of 32-bit reals. The vector memory is the one
// implementation; the response cache and the compactor borrow it.

#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace kw::memory {

class Embedder {
public:
    virtual ~Embedder() = default;
    virtual Result<std::vector<float>> Embed(const Ctx& ctx, const std::string& text) const = 0;
};

}  // namespace kw::memory
