/*
 * Splits a log into line views and prints them indented and dimmed. The whole block is built as
 * one string and written with a single flush.
 */
#include "watch/log_print.h"

#include <ostream>
#include <string>

#include "core/terminal.h"

namespace vorlik {

std::vector<std::string_view> splitLogLines(std::string_view log) {
  // Trimming first keeps "a\nb\n\n" at two lines, "a" and "b", rather than four with two empty
  // ones.
  while (log.ends_with('\n')) {
    log.remove_suffix(1);
  }
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = log.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(log);
      return lines;
    }
    lines.push_back(log.substr(0, nl));
    log.remove_prefix(nl + 1);
  }
}

void printLogLines(Env& env, std::span<const std::string_view> lines) {
  const Colours& c = env.colours();
  std::string text;
  for (std::string_view line : lines) {
    text += "        ";
    text += c.dim;
    text += shownLogLine(env, line);
    text += c.reset;
    text += '\n';
  }
  env.term.out << text << std::flush;
}

}  // namespace vorlik
