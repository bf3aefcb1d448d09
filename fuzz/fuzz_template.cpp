// Chain prompt templates, written by users: parse, then run over a few variables. The
// template text is everything before the first NUL byte; what follows becomes a variable.
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t nul = in.find('\0');
    std::string_view text = in.substr(0, nul);
    chain::TemplateVars vars{{"Input", "hello world"}, {"Query", "2+2"}, {"Empty", ""}};
    if (nul != std::string_view::npos) vars["Extra"] = std::string(in.substr(nul + 1));
    auto t = chain::Template::Parse("prompt", text);
    if (!t) return 0;
    (void)t->Execute(vars);
    return 0;
}
