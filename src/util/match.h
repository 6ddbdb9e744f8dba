#pragma once

#include <string>
#include <string_view>

namespace vorlik {

// True when `pattern`, a shell pattern, matches the whole of `name`: "*" is any
// run of characters but "/", "?" one character but "/", "[...]" a class (with
// ranges and a leading "^"), "\" quotes the next character. A malformed
// pattern (unclosed or empty class, trailing "\") matches nothing.
bool matchPattern(std::string_view pattern, std::string_view name);

// The shortest path naming the same place, by text alone: repeated "/" become
// one, "." elements go, "x/.." pairs go, a trailing "/" goes, a leading "/"
// stays, ".." above a leading "/" goes, and an empty result is ".".
std::string cleanPath(std::string_view path);

}  // namespace vorlik
