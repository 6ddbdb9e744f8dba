#pragma once

#include <string>
#include <string_view>

namespace vorlik {

// The white-space separated words of `s` joined by single blanks: a text of several lines (an
// error page, a message with line breaks) as one line of an error.
std::string oneLine(std::string_view s);

}  // namespace vorlik
