#pragma once
// The text forms the session store indexes and searches with.

#include <string>
#include <string_view>

namespace kw::session {

// The readable text of a rendered message: tags become spaces, the common entities their
// characters, and runs of white space one space.
std::string stripHTML(std::string_view html);

// A full-text query in which every word the user typed is one literal phrase, all of which
// must occur: quotes, operators, column filters and `*` typed by the user match as text (or
// not at all) and can never be a syntax error. NUL bytes separate words like white space.
// Only the first kMaxQueryWords words and kMaxQueryBytes bytes count, since each phrase
// costs a lookup in the index. Empty when there is no word.
std::string sanitizeFTSQuery(std::string_view query);

inline constexpr size_t kMaxQueryWords = 32;
inline constexpr size_t kMaxQueryBytes = 512;

}  // namespace kw::session
