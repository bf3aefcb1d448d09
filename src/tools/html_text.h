#pragma once
// Plain text out of HTML, the simple way: tags deleted, a handful of entities decoded.
// Good enough for a model to read a page; no attempt at a real HTML parser.

#include <string>
#include <string_view>

namespace kw::tools {

// Deletes every run from '<' to the next '>', then decodes &amp; &lt; &gt; &quot; &#x27;
// &#39; in that order (so "&amp;lt;" ends as "<").
std::string stripHTMLTags(std::string_view html);

// The readable text of a page: script, style and noscript elements dropped, tags stripped,
// runs of horizontal white space folded, at most one blank line in a row, trimmed.
std::string extractReadableText(std::string_view html);

}  // namespace kw::tools
