#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlik {

// One row of a two-column Markdown table: the first cell and the second.
struct MarkdownRow {
  std::string key;
  std::string meaning;
};

// The rows of the table under the "## Settings" heading of `readme` (header and rule rows left
// out); empty when there is no such table.
std::vector<MarkdownRow> settingsTable(std::string_view readme);

// `text` as roff running text: `code` spans bold, hyphens as minus signs, backslashes and
// leading control characters escaped, and every non-ASCII character as a named glyph.
std::string roffText(std::string_view text);

// The manual page vorlik(1) in roff: every command of the registry with its usage lines, the
// resource kinds, the global options, the exit statuses and `settings` as its environment.
std::string manPage(const std::vector<MarkdownRow>& settings);

}  // namespace vorlik
